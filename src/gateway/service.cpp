/*
 * Assembles the gateway and ties the lifetimes of its parts to one Service. NewService goes from
 * configuration to worker, routes, listener and registration, each step resting on the ones before
 * it. An error from the configuration or the registration ends the start-up and is returned, while
 * a listener error is only logged. The handlers run under the context that the configuration step
 * returned.
 */
#include "gateway/service.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "clog/clog.h"
#include "gateway/handler_context.h"
#include "gateway/health.h"
#include "gateway/validator.h"
#include "state/state.h"

namespace gateway {

Service::Service(std::shared_ptr<config::Options> options, base::CancelFunc cancel)
    : options(std::move(options)), cancel(std::move(cancel)) {}

// A service dropped by a failed start-up goes before its context ends; its
// worker must not be waited for until then.
Service::~Service() { stop_worker_(); }

base::Error Service::validator(const base::Context& ctx, termex::Request& req) const {
  // The qualified name picks the free function; a bare validator would find this member instead.
  return gateway::validator(ctx, *options->Config, *options->Parking, req);
}

namespace {

// The server's options with the configured limits; a limit not set keeps the
// server's default.
http::ServerOptions serverOptions(const config::HTTP& c) {
  // Zero and negative values both count as not set, so the checks below ask for more than zero.
  http::ServerOptions o;
  if (c.HeaderTimeout > base::Duration::zero()) o.header_timeout = c.HeaderTimeout;
  if (c.BodyTimeout > base::Duration::zero()) o.body_timeout = c.BodyTimeout;
  if (c.IdleTimeout > base::Duration::zero()) o.idle_timeout = c.IdleTimeout;
  if (c.WriteTimeout > base::Duration::zero()) o.write_timeout = c.WriteTimeout;
  // Capped before the cast to int: 3000000000 becomes INT_MAX, 2147483647, where a bare cast would
  // not keep the value.
  if (c.MaxConnections > 0) o.max_connections = static_cast<int>(std::min<int64_t>(c.MaxConnections, INT_MAX));
  if (c.BodyLimit > 0) o.body_limit = static_cast<uint64_t>(c.BodyLimit);
  return o;
}

}  // namespace

void Service::startListener(const base::Context& ctx, http::Router router, int port) {
  // Held in a member, so the server lives on after this call and goes with the service.
  server_ = std::make_unique<http::Server>(std::move(router), serverOptions(options->Config->HTTP));
  if (base::Error err = server_->Start(ctx, port)) {
    clog::Entry(ctx).WithField("func", "NewService").Errorf("start http listener error: %s", err);
  }
}

base::Result<std::shared_ptr<Service>> NewService(const base::Context& ctx, base::CancelFunc cancel,
                                                  const config::CLI& cli) {
  auto assembled = config::New(ctx, cli);
  if (!assembled) return base::Fail(assembled.error());
  // From here on service_ctx takes the place of ctx: the worker, the handlers, the listener and
  // the registration all get it.
  const auto& [service_ctx, options] = *assembled;
  const clog::LogEntry log = clog::Entry(service_ctx).WithField("func", "NewService");

  auto service = std::make_shared<Service>(options, std::move(cancel));
  // The worker runs from here on, so any later return that drops the service relies on the
  // destructor to stop it.
  service->startWorker(service_ctx);
  http::Router router;

  log.Info("create prometheus metrics");
  service->metrics = initMetrics(router, options->Parking->ID, options->Config->ID);
  log.Info("ceate prometheus metrics complete");

  healthcheck(router, options->Config->ID);

  log.Info("start http listener");
  // The handlers see the service through a plain pointer: it owns the server
  // that calls them, so it outlives every call.
  const Service* self = service.get();
  // Staged because startParkingCheck returns an http::Next, which lets the answer come after the
  // call itself; handlerParkInfoPay returns nothing and is registered as a plain handler.
  router.HandleStaged("/ParkingCheck", handlerWithContext(service_ctx, [self](const base::Context& c,
                                                                               const http::Request& req,
                                                                               http::Response& res) {
                         return self->startParkingCheck(c, req, res);
                       }));
  router.Handle("/ParkInfoPay", handlerWithContext(service_ctx, [self](const base::Context& c,
                                                                        const http::Request& req,
                                                                        http::Response& res) {
                  self->handlerParkInfoPay(c, req, res);
                }));
  router.Handle("/state", handlerWithContext(service_ctx, state::Handler(service_ctx, options->Queue)));
  // The router is moved away here, so every route has to be added above this line.
  service->startListener(service_ctx, std::move(router), static_cast<int>(cli.Port));

  log.Info("register service in etcd");
  // Registered last, once the routes are in place and the listener has been started, so that the
  // instance is not announced while still being built. On failure the only owning pointer held
  // here goes, and ~Service stops the worker.
  if (base::Error err = options->Store->RegisterService(service_ctx, options->Service)) return base::Fail(err);
  log.Info("register service in etcd complete");
  return service;
}

}  // namespace gateway
