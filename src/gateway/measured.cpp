#include "gateway/measured.h"

#include <atomic>
#include <memory>
#include <utility>

namespace gateway {
namespace {

using Noted = std::shared_ptr<std::atomic<Outcome>>;

const char kNotedKey = 0;  // its address is the context key

// One request under measure: its start, the outcome its handler notes, and
// the context that carries the note.
class Measure {
 public:
  Measure(Instruments& instruments, Operation operation, const base::Context& ctx)
      : instruments_(instruments), operation_(operation), ctx_(base::WithValue(ctx, &kNotedKey, noted_)) {}

  const base::Context& Context() const { return ctx_; }

  // Counts the request by its answer; a second answer is not sent, so it
  // does not count.
  void Answered(const http::Response& res) {
    if (answered_.exchange(true)) return;
    instruments_.Request(operation_, classify(res.result_int(), noted_->load()), base::Clock::now() - start_);
  }

 private:
  Instruments& instruments_;
  const Operation operation_;
  const base::Clock::time_point start_ = base::Clock::now();
  Noted noted_ = std::make_shared<std::atomic<Outcome>>(Outcome::Ok);
  const base::Context ctx_;
  std::atomic<bool> answered_ = false;
};

}  // namespace

Outcome classify(unsigned status, Outcome noted) {
  if (status >= 500) return Outcome::Error;
  if (status >= 400) return Outcome::Rejected;
  return noted;
}

void noteOutcome(const base::Context& ctx, Outcome outcome) {
  const Noted* noted = ctx.ValueAs<Noted>(&kNotedKey);
  if (!noted) return;
  Outcome current = (*noted)->load();
  while (current < outcome && !(*noted)->compare_exchange_weak(current, outcome)) {
  }
}

// The instruments are taken when the route is set up, so that its series show
// before its first request.
http::Handler measured(Operation operation, http::Handler next) {
  return [&counted = instruments(), operation, next = std::move(next)](const base::Context& ctx,
                                                                       const http::Request& req, http::Response& res) {
    Measure measure(counted, operation, ctx);
    next(measure.Context(), req, res);
    measure.Answered(res);
  };
}

http::StagedHandler measuredStaged(Operation operation, http::StagedHandler next) {
  return [&counted = instruments(), operation, next = std::move(next)](
             const base::Context& ctx, const http::Request& req, http::Response& res) -> http::Next {
    auto measure = std::make_shared<Measure>(counted, operation, ctx);
    http::Next later = next(measure->Context(), req, res);
    if (!later.rest) {
      measure->Answered(res);
      return {};
    }
    return {[measure, rest = std::move(later.rest)](http::Response res, http::Reply reply) {
              rest(std::move(res), [measure, reply = std::move(reply)](http::Response answer) {
                measure->Answered(answer);
                reply(std::move(answer));
              });
            },
            later.dispatch};
  };
}

}  // namespace gateway
