#pragma once
// The assembled gateway: every part built once, in order, from the command
// line and the two configuration documents; the parts live as long as the
// App and go in the reverse order, the HTTP server first.
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "cache/cache.h"
#include "charge/charge.h"
#include "config/cli.h"
#include "config/config.h"
#include "database/journal.h"
#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/park_info_pay.h"
#include "gateway/parking_check.h"
#include "gateway/payment_worker.h"
#include "gateway/ready.h"
#include "gateway/validator.h"
#include "http/server.h"
#include "model/service.h"
#include "queue/queue.h"
#include "state/state.h"
#include "storage/storage.h"

namespace app {

// The registry record of this gateway.
model::Service RegistryRecord(const config::CLI& cli, const config::Config& service);

class App {
 public:
  // Builds everything, starts the payment worker and the listener, and
  // registers the service. ctx is the root context: its cancellation stops
  // the background tasks. The context returned by Context carries the
  // configured logger.
  static base::Result<std::unique_ptr<App>> Start(const base::Context& ctx, const config::CLI& cli);

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const base::Context& Context() const { return ctx_; }
  // Gets a value when a configuration document kept in the storage changes.
  const storage::WatcherQueue& ConfigChanges() const { return config_changes_; }

 private:
  App() = default;
  base::Error Build(const base::Context& ctx, const config::CLI& cli);
  void Serve(int port);
  // What "/ready" asks of the cache, the journal and the storage.
  gateway::ReadinessProbes readinessProbes() const;

  base::Context ctx_;
  storage::WatcherQueue config_changes_{1};
  std::shared_ptr<storage::Storager> store_;
  config::Documents documents_;
  std::shared_ptr<queue::Queuer> queue_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<database::DB> journal_;
  std::optional<charge::Rules> rules_;
  std::optional<gateway::Validator> validator_;
  std::optional<gateway::PaymentWorker> worker_;
  std::optional<gateway::Metrics> metrics_;
  std::optional<gateway::Health> health_;
  std::optional<gateway::Ready> ready_;
  std::optional<gateway::ParkingCheck> parking_check_;
  std::optional<gateway::ParkInfoPay> park_info_pay_;
  std::optional<state::Relay> state_;
  base::Tasks housekeeping_;  // stopped before the parts it looks at go
  std::unique_ptr<http::Server> server_;  // last: stopped before anything its handlers use goes
};

}  // namespace app
