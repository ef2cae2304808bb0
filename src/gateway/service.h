#pragma once
// The running gateway: the assembled components, the HTTP routes and the
// terminal operations that share them.
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "charge/charge.h"
#include "config/cli.h"
#include "config/config.h"
#include "gateway/metrics.h"
#include "gateway/session_group.h"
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
  // with the session it was answered with (durable when it returns); the
  // worker applies the kept bodies to their sessions, a session at a time
  // with updateSession, every second and at once again while a backlog
  // remains, until ctx ends.
  base::Error savePayment(const base::Context& ctx, std::string_view raw_body, std::string_view session_id) const;
  void startWorker(const base::Context& ctx);
  void worker(const base::Context& ctx) const;
  // Applies a group's requests to its session in one locked write; none
  // means that the group's records may be deleted. Sets the group's session
  // when it was found by card.
  base::Error updateSession(const base::Context& ctx, SessionGroup& group) const;

 private:
  // One pass over the journal; true when it applied anything.
  bool applyJournal(const base::Context& ctx) const;
  // Applies the groups, several at once, under ctx; whether each was applied.
  // No group starts once stop is done.
  std::vector<bool> applyGroups(const base::Context& stop, const base::Context& ctx,
                                std::vector<SessionGroup>& groups) const;
  // Deletes the records whose sessions were written.
  void forget(const base::Context& ctx, const std::vector<uint64_t>& seqs) const;
  // One request's payments, stop time and exemption on session; held: the
  // UINs the session holds, growing with each payment added.
  void applyRequest(const base::Context& ctx, model::Session& session, std::set<std::string>& held,
                    const termex::Request& request) const;
  // Logs the journal's depth and its oldest record's age; false when empty.
  bool reportBacklog(const base::Context& ctx) const;
  // Ends the process when err is a journal error LMDB cannot go on from.
  void endOnFatal(const base::Context& ctx, const base::Error& err) const;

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
