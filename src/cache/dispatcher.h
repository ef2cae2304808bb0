#pragma once
// A process-wide table of listeners that hear about changes of the service's
// mode (the cache going offline or online), for components that must react.
#include <cstdint>
#include <functional>
#include <variant>

#include "base/context.h"

namespace cache {

// The storage went out of reach (Mode true) or came back (Mode false).
struct OfflineMode {
  bool Mode = false;
};

namespace dispatcher {

using Action = std::variant<OfflineMode>;
using Listener = std::function<void(const base::Context&, const Action&)>;

// Adds or replaces the listener under id.
void Register(uint32_t id, Listener listener);
void Unregister(uint32_t id);
// Calls every listener, one after the other, in no fixed order.
void Notify(const base::Context& ctx, const Action& action);

}  // namespace dispatcher

}  // namespace cache
