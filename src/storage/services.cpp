/*
 * Narrows a list of service records by predicate and picks one at random, each step taking the
 * previous Result so that a failed read passes through nested calls unchanged.
 */
#include "storage/services.h"

#include <mutex>
#include <random>

#include "storage/errors.h"

namespace storage {

namespace {

template <class Keep>
base::Result<Services> keepOnly(base::Result<Services> services, Keep keep) {
  if (!services) return services;
  std::erase_if(*services, [&](const auto& s) { return !keep(*s); });
  // Successful filter output thus holds at least one service.
  if (services->empty()) return base::Fail(ErrDataNotFound);
  return services;
}

// The process-wide pseudo-random source for picking among eligible services.
size_t pickIndex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  // Drawing a number changes the engine's state, so threads take turns.
  const std::lock_guard lock(mu);
  // Both bounds are inclusive, so n must be at least 1; PickService rejects an empty list first.
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

}  // namespace

base::Result<Services> ServicesOfType(base::Result<Services> services, model::ServiceType type) {
  return keepOnly(std::move(services), [type](const model::Service& s) { return s.Type == type; });
}

base::Result<Services> ActiveServices(base::Result<Services> services) {
  return keepOnly(std::move(services),
                  [](const model::Service& s) { return s.State == model::ServiceState::Active && s.Available; });
}

base::Result<std::shared_ptr<model::Service>> PickService(base::Result<Services> services) {
  if (!services) return base::Fail(services.error());
  if (services->empty()) return base::Fail(ErrDataNotFound);
  return (*services)[pickIndex(services->size())];
}

}  // namespace storage
