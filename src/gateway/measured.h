#pragma once
// Request metrics around a route's handler: each request is timed from the
// handler's start to its answer and counted by operation and outcome.
#include "base/context.h"
#include "gateway/instruments.h"
#include "http/message.h"

namespace gateway {

// A request's outcome from its answer's status and what its handler noted:
// 5xx is an error and 4xx a rejection, whatever was noted; otherwise the
// noted outcome, ok when none was.
Outcome classify(unsigned status, Outcome noted);

// Notes on a measured request's context how its answer counts where the
// status does not tell (a 200 that reports a failure); the gravest note
// wins. Outside a measured request it does nothing.
void noteOutcome(const base::Context& ctx, Outcome outcome);

// next, measured as operation; its series show from now on.
http::Handler measured(Operation operation, http::Handler next);
// The same for a handler in stages: it counts once, when its answer is sent.
http::StagedHandler measuredStaged(Operation operation, http::StagedHandler next);

}  // namespace gateway
