#pragma once
// The running gateway: the assembled components, the HTTP routes and the
// terminal operations that share them.
#include <memory>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "charge/charge.h"
#include "config/cli.h"
#include "config/config.h"
#include "gateway/metrics.h"
#include "http/message.h"
#include "http/server.h"
#include "model/session.h"
#include "termex/messages.h"

namespace gateway {

// One per process; not changed after NewService returns, so the handlers read
// it without locking.
class Service {
 public:
  Service(std::shared_ptr<config::Options> options, base::CancelFunc cancel);
  // Stops the worker and waits for it.
  ~Service();

  std::shared_ptr<config::Options> options;
  std::unique_ptr<gateway::metrics> metrics;  // absent until the metrics are set up
  base::CancelFunc cancel;                    // cancels the process's root context

  // validator over this service's configuration, for termex::ParseRequest.
  base::Error validator(const base::Context& ctx, termex::Request& req) const;

  // "/ParkingCheck" and "/ParkInfoPay".
  void handlerParkingCheck(const base::Context& ctx, const http::Request& req, http::Response& res) const;
  // handlerParkingCheck in stages: what memory answers without waiting, and
  // the rest: the storage on the worker pool, billing answering later.
  http::Next startParkingCheck(const base::Context& ctx, const http::Request& req, http::Response& res) const;
  void handlerParkInfoPay(const base::Context& ctx, const http::Request& req, http::Response& res) const;

  // What session owes according to the charge rules, with this service's
  // storage, parking, billing address and billing deadline; handed to done as
  // charge::StartSessionCharge does.
  void requestSessionCharge(const base::Context& ctx, const model::Session& session, charge::ChargeDone done) const;

  // Serves the router on every interface at port; a port that cannot be bound
  // is only logged and the service runs on without a listener.
  void startListener(const base::Context& ctx, http::Router router, int port);

  // The payment journal: savePayment keeps an accepted request's raw body
  // (durable when it returns); the worker applies each kept body to its
  // session with updateSession once a second until ctx ends.
  base::Error savePayment(const base::Context& ctx, std::string_view raw_body) const;
  void startWorker(const base::Context& ctx);
  void worker(const base::Context& ctx) const;
  base::Error updateSession(const base::Context& ctx, std::string_view raw_body) const;

 private:
  void applyJournal(const base::Context& ctx) const;

  std::unique_ptr<http::Server> server_;
  base::CancelFunc stop_worker_ = [] {};
  std::jthread worker_;  // last: joined before anything it uses goes
};

// Builds every component from the command line, sets up metrics, "/health"
// and the terminal routes, starts the listener and registers the service.
// ctx is the root context and cancel its cancellation function.
base::Result<std::shared_ptr<Service>> NewService(const base::Context& ctx, base::CancelFunc cancel,
                                                  const config::CLI& cli);

}  // namespace gateway
