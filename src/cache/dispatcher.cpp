/*
 * Keeps one process-wide map of callbacks by id under a mutex; Notify copies them out and runs
 * them on the calling thread.
 */
#include "cache/dispatcher.h"

#include <map>
#include <mutex>
#include <vector>

namespace cache::dispatcher {

namespace {

struct Table {
  std::mutex mu;
  std::map<uint32_t, Listener> listeners;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void Register(uint32_t id, Listener listener) {
  std::lock_guard lock(table().mu);
  table().listeners.insert_or_assign(id, std::move(listener));
}

void Unregister(uint32_t id) {
  std::lock_guard lock(table().mu);
  table().listeners.erase(id);
}

void Notify(const base::Context& ctx, const Action& action) {
  std::vector<Listener> listeners;
  {
    // Called outside the lock so that a listener may register or unregister.
    std::lock_guard lock(table().mu);
    for (const auto& [id, listener] : table().listeners) listeners.push_back(listener);
  }
  // These are copies, so a listener unregistered by another thread meanwhile may still be called
  // once more.
  for (const auto& listener : listeners) listener(ctx, action);
}

}  // namespace cache::dispatcher
