/*
 * Shared endings of a terminal operation: writing the answer, explaining a failed lookup, stopping
 * the process. The first two also note an outcome in the request's context, which the measuring
 * wrapper reads once the handler has answered.
 */
#include "gateway/handlers.h"

#include <cstdlib>

#include "cache/cache.h"
#include "clog/clog.h"
#include "database/journal.h"
#include "gateway/measured.h"
#include "storage/errors.h"

namespace gateway {

bool sendResponse(const base::Context& ctx, const termex::Response& response, http::Response& res,
                  http::Status failure) {
  // Noting can only raise the outcome, so an Ok here leaves an Error noted earlier by
  // reportLookupError in place.
  noteOutcome(ctx, response.ResultCode == 1 ? Outcome::Ok : Outcome::Rejected);
  base::Error err = termex::SendResponse(ctx, response, res);
  if (err) http::ReplyError(res, failure, base::ErrorText(err));
  return !err;
}

void replyBadRequest(http::Response& res) { http::ReplyError(res, http::Status::bad_request, "bad request"); }

void reportLookupError(const base::Context& ctx, const clog::LogEntry& log, const base::Error& err,
                       termex::Response& response) {
  if (err == storage::ErrDataNotFound) {
    log.Errorf("session not found: %s", err);
    response.ErrorInfo = "session not found";
  } else {
    // A miss in memory alone (a car number, or a card while offline) is the
    // caller's as well; anything else failed on our side.
    if (err != cache::ErrDataNotFound) noteOutcome(ctx, Outcome::Error);
    log.Errorf("get session error: %s", err);
    response.ErrorInfo = base::ErrorText(err);
  }
}

void endOnFatal(const base::Context& ctx, const base::Error& err) {
  if (!database::IsFatal(err)) return;
  clog::Entry(ctx)
      .WithField("func", "journal")
      .Log(clog::Level::Fatal, base::Format("payment journal failed: %s", err));
  // Leaves at once, without running static destructors or exit handlers, which other threads could
  // otherwise meet halfway through their work.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace gateway
