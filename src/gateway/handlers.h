#pragma once
// Helpers the terminal operations share.
#include "base/context.h"
#include "base/error.h"
#include "clog/clog.h"
#include "http/message.h"
#include "termex/codec.h"
#include "termex/messages.h"

namespace gateway {

// Writes response as the body (status 200); one that cannot be encoded is
// answered with failure and the encoder's text instead. True when sent. A
// response without ResultCode 1 counts as rejected unless a failure was noted.
bool sendResponse(const base::Context& ctx, const termex::Response& response, http::Response& res,
                  http::Status failure = http::Status::internal_server_error);

// Status 400 with "bad request": the request could not be read or was rejected.
void replyBadRequest(http::Response& res);

// Logs a failed session lookup and gives the terminal its reason: "session not
// found" for the storage's not-found error, the error's own text otherwise.
// A lookup that failed for another reason than a miss counts as the
// gateway's failure.
void reportLookupError(const base::Context& ctx, const clog::LogEntry& log, const base::Error& err,
                       termex::Response& response);

// Ends the process when err is a journal error LMDB cannot go on from: the
// service manager starts us again on a journal LMDB can open.
void endOnFatal(const base::Context& ctx, const base::Error& err);

}  // namespace gateway
