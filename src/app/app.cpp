/*
 * Assembles the gateway in a fixed sequence: storage, configuration, logger, queue, cache,
 * journal, payment worker, request handlers, listener and finally the registry record. Start
 * allocates an App and hands it to Build, which returns at the first error it gets back; the
 * half-built App is then destroyed. Later steps dereference members filled by earlier ones, so
 * moving a step up can hit an empty pointer or optional. From the logger step on, ctx_ with the
 * configured logger takes the place of the caller's ctx.
 */
#include "app/app.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "app/banner.h"
#include "app/heap_trim.h"
#include "clog/clog.h"
#include "connector/queue.h"
#include "connector/storage.h"
#include "gateway/handler_context.h"
#include "gateway/instruments.h"
#include "gateway/measured.h"

namespace app {
namespace {

// The server's options with the configured limits; a limit not set keeps the
// server's default.
http::ServerOptions serverOptions(const config::HTTP& c) {
  http::ServerOptions o;
  if (c.HeaderTimeout > base::Duration::zero()) o.header_timeout = c.HeaderTimeout;
  if (c.BodyTimeout > base::Duration::zero()) o.body_timeout = c.BodyTimeout;
  if (c.IdleTimeout > base::Duration::zero()) o.idle_timeout = c.IdleTimeout;
  if (c.WriteTimeout > base::Duration::zero()) o.write_timeout = c.WriteTimeout;
  // Clamped before narrowing: 5000000000 becomes INT_MAX, where a plain cast would keep the low 32
  // bits and give 705032704.
  if (c.MaxConnections > 0) o.max_connections = static_cast<int>(std::min<int64_t>(c.MaxConnections, INT_MAX));
  if (c.BodyLimit > 0) o.body_limit = static_cast<uint64_t>(c.BodyLimit);
  return o;
}

// Routes to handler, which must outlive the router's server.
template <typename Handler>
http::Handler refer(const Handler& handler) {
  return
      [&handler](const base::Context& ctx, const http::Request& req, http::Response& res) { handler(ctx, req, res); };
}

}  // namespace

model::Service RegistryRecord(const config::CLI& cli, const config::Config& service) {
  model::Service record;
  record.Name = "tellora";
  record.Version = std::string(VERSION);
  record.Commit = std::string(COMMIT);
  // Taken when the record is made, which Build does last, so it marks the end of start-up and not
  // the start of the process.
  record.Start = base::Time::Now();
  record.Type = model::ServiceType::Gateway;
  record.AdvertiseAddress = cli.AdvertiseAddress;
  record.ConfigURL = cli.ConfigURL;
  record.ID = service.ID;
  record.Device = service.Device;
  return record;
}

base::Result<std::unique_ptr<App>> App::Start(const base::Context& ctx, const config::CLI& cli) {
  // The constructor is private, so std::make_unique cannot reach it. When Build fails, ~App runs
  // with whatever members were filled by then, so it has to cope with a null server_.
  std::unique_ptr<App> app(new App());
  if (base::Error err = app->Build(ctx, cli)) return base::Fail(err);
  return app;
}

App::~App() {
  // The listener goes first, so no handler runs while the parts go.
  server_.reset();
}

base::Error App::Build(const base::Context& ctx, const config::CLI& cli) {
  auto log = clog::Entry(ctx).WithField("func", "config.New");

  log.Info("storage init");
  auto store = connector::NewStorage(ctx, cli.StorageURL);
  if (!store) return store.error();
  store_ = *store;
  log.Info("storage init complete");

  auto documents = config::Load(ctx, cli.ConfigURL, store_.get(), config_changes_);
  if (!documents) return documents.error();
  documents_ = std::move(*documents);
  // References into documents_, not copies, so they are bound after the move above and would show
  // a later change to it.
  const config::Config& service = documents_.service;
  const config::Parking& parking = documents_.parking;

  log.Info("logger init");
  auto [service_ctx, entry] = clog::New(ctx, service.Logger ? &*service.Logger : nullptr);
  ctx_ = service_ctx;
  log = entry.WithField("func", "config.New");
  log.Info("logger init complete");

  log.Infof("service config: %s", config::ToYAML(service));
  log.Infof("parking config: %s", config::ToYAML(parking));

  log.Info("queue init");
  auto queue = connector::NewQueue(ctx_, parking.Queue);
  if (!queue) return queue.error();
  queue_ = *queue;
  log.Info("queue init complete");

  log.Info("cache initialization start");
  cache::Config cache_config;
  if (service.Cache) {
    cache_config = *service.Cache;
  } else {
    log.Info("create default cache config");
  }
  // Set after the copy from the configuration, so both branches end up with the store built above.
  cache_config.Storage = store_;
  auto cache = cache::New(ctx_, cache_config);
  if (!cache) return cache.error();
  cache_ = *cache;
  log.Info("cache initialization complete");
  // The task reads cache_ through this, so it can be spawned only once cache_ is set.
  housekeeping_.Spawn(ctx_, [this](const base::Context& c) {
    TrimHeap(c, kHeapTrimPeriod, [this] { return cache_->IsWarm(); });
  });

  log.Info("database initialization start");
  database::Options journal;
  // Zero or less keeps the default, and a negative size never reaches the cast, which would make
  // it enormous.
  if (service.Journal.MapSize > 0) journal.MapSize = static_cast<size_t>(service.Journal.MapSize);
  auto db = database::New(ctx_, cli.Path, journal);
  if (!db) return db.error();
  journal_ = *db;
  log.Info("database initialization complete");

  // One value for the charge rules, the payment worker and the payment handler, so they start with
  // the same grace time.
  const base::Duration grace = parking.BusinessLogic.GraceTime;
  rules_.emplace(*store_, charge::Settings{grace, service.BillingURL, service.BillingTimeout},
                 [](base::Duration took, bool failed) { gateway::instruments().Billing(took, failed); });
  validator_.emplace(service, parking);
  worker_.emplace(*journal_, *store_, *queue_, gateway::PaymentWorker::Settings{grace, service.Journal.Workers});
  worker_->Start(ctx_);

  log = clog::Entry(ctx_).WithField("func", "NewService");
  log.Info("create prometheus metrics");
  // The sources fetch their figures when called; nothing is sampled here. They capture this, which
  // works because the App stays at one heap address and cannot be copied.
  metrics_.emplace(parking.ID, service.ID,
                   gateway::Sources{.cache = [this] { return cache_->Stats(); },
                                    .journal = [this] { return journal_->GetDepth(); },
                                    .keepalive_failures = [this] { return store_->ServiceKeepAliveFailures(); }});
  log.Info("ceate prometheus metrics complete");
  health_.emplace(service.ID, std::string(VERSION));
  ready_.emplace(readinessProbes());
  parking_check_.emplace(*validator_, *cache_, *rules_);
  park_info_pay_.emplace(*validator_, *cache_, *journal_, *queue_, grace, service.Device);
  state_.emplace(*queue_);

  log.Info("start http listener");
  Serve(static_cast<int>(cli.Port));

  log.Info("register service in etcd");
  // Comes after Serve, so the listener has been started before the record is published. An error
  // here makes Start destroy the App, which takes the listener down again.
  if (base::Error err = store_->RegisterService(ctx_, std::make_shared<model::Service>(RegistryRecord(cli, service)))) {
    return err;
  }
  log.Info("register service in etcd complete");
  return nullptr;
}

// The listener starts only once the journal is open, and a journal error
// LMDB cannot go on from ends the process: while we answer, it is open. The
// registry record is not written before the registration at the end of Build.
gateway::ReadinessProbes App::readinessProbes() const {
  // The probes hold their own shared_ptr copies, so call this only after the three members are
  // set; an earlier call would capture null pointers for good. A cache that is warm but offline
  // counts as not ready.
  return {
      .cache = [cache = cache_] { return cache->IsWarm() && !cache->IsOffline(); },
      .journal = [journal = journal_] { return journal != nullptr; },
      .registry = [store = store_] { return store->ServiceRecordWritten(); },
  };
}

// Serves the routes on every interface at port; a port that cannot be bound
// is only logged and the service runs on without a listener.
void App::Serve(int port) {
  // The terminal routes and the relay log through the service's logger, are
  // not cancelled when a client drops its connection, and are measured.
  using gateway::handlerWithContext;
  using gateway::measured;
  using gateway::measuredStaged;
  using gateway::Operation;
  http::Router router;
  router.Handle("/metrics", refer(*metrics_), http::Dispatch::Inline);
  router.Handle("/health", refer(*health_), http::Dispatch::Inline);
  router.Handle("/ready", refer(*ready_), http::Dispatch::Inline);
  // Capturing this reference binds the lambda to the object inside parking_check_, so it stays
  // valid after Serve returns. refer does not fit here, as its lambda drops the result that a
  // staged handler must return.
  const gateway::ParkingCheck& parking_check = *parking_check_;
  const http::StagedHandler check = [&parking_check](const base::Context& c, const http::Request& req,
                                                     http::Response& res) { return parking_check.Start(c, req, res); };
  router.HandleStaged("/ParkingCheck", handlerWithContext(ctx_, measuredStaged(Operation::ParkingCheck, check)));
  router.Handle("/ParkInfoPay", handlerWithContext(ctx_, measured(Operation::ParkInfoPay, refer(*park_info_pay_))));
  router.Handle("/state", handlerWithContext(ctx_, measured(Operation::State, refer(*state_))));

  // The router is moved away here, so routes have to be added above.
  server_ = std::make_unique<http::Server>(std::move(router), serverOptions(documents_.service.HTTP));
  if (base::Error err = server_->Start(ctx_, port)) {
    clog::Entry(ctx_).WithField("func", "NewService").Errorf("start http listener error: %s", err);
  }
}

}  // namespace app
