/*
 * Checks how a request's outcome is chosen from its status and its notes, and that measured
 * handlers count and time it exactly once. The counts live in a registry shared by the whole
 * process, so the tests take a Counted before the call and compare the difference afterwards with
 * OneRequest. Plain handlers are checked when they return, staged ones when their answer is sent.
 */
#include "gateway/measured.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "registry_values.h"

namespace {

using gateway::Operation;
using gateway::Outcome;

// The order must follow the numeric values of Outcome, because OneRequest uses an outcome as an
// index into the same positions.
const std::array<std::string, 3> kOutcomes = {"ok", "rejected", "error"};

// The requests counted under each outcome of operation, and their timings.
struct Counted {
  std::array<double, 3> outcomes{};
  double timed = 0;

  static Counted Now(const std::string& operation) {
    Counted c;
    for (size_t i = 0; i < kOutcomes.size(); ++i) {
      c.outcomes[i] =
          testsupport::RegistryValue("tellora_requests_total", {{"operation", operation}, {"result", kOutcomes[i]}});
    }
    // Timings carry no result label, so there is one figure for each operation whatever the
    // outcome.
    c.timed = testsupport::RegistryValue("tellora_request_duration_seconds", {{"operation", operation}});
    return c;
  }

  // The requests counted since before, under each outcome, and timed.
  std::array<double, 4> Since(const Counted& before) const {
    // Earlier tests may have counted requests for the same operation, so only differences mean
    // anything. The fourth element is the number timed.
    return {outcomes[0] - before.outcomes[0], outcomes[1] - before.outcomes[1], outcomes[2] - before.outcomes[2],
            timed - before.timed};
  }
};

// One request counted under outcome, and timed.
std::array<double, 4> OneRequest(Outcome outcome) {
  std::array<double, 4> one{};
  // Rejected, at index 1, gives {0, 1, 0, 1}: one request rejected and one timed.
  one[static_cast<size_t>(outcome)] = 1;
  one[3] = 1;
  return one;
}

TEST(Classify, TheStatusDecidesFirstThenTheNote) {
  struct Case {
    unsigned status;
    Outcome noted;
    Outcome outcome;
  };
  // The note matters only for the 200s here. A 404 noted as Error is still Rejected, and a 503
  // noted as Rejected is still Error; 499 and 500 mark the border between the two.
  const std::vector<Case> cases = {
      {200, Outcome::Ok, Outcome::Ok},          {200, Outcome::Rejected, Outcome::Rejected},
      {200, Outcome::Error, Outcome::Error},    {400, Outcome::Ok, Outcome::Rejected},
      {404, Outcome::Error, Outcome::Rejected}, {499, Outcome::Ok, Outcome::Rejected},
      {500, Outcome::Ok, Outcome::Error},       {503, Outcome::Rejected, Outcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " noted " + std::to_string(static_cast<int>(c.noted)));
    EXPECT_EQ(gateway::classify(c.status, c.noted), c.outcome);
  }
}

TEST(Measured, CountsEachRequestByItsAnswerAndTheGravestNote) {
  struct Case {
    std::string name;
    http::Status status;
    std::vector<Outcome> notes;
    Outcome counted;
  };
  // Notes add up by gravity, not by order: Error noted first survives the Ok and Rejected that
  // follow it.
  const std::vector<Case> cases = {
      {"answered", http::Status::ok, {}, Outcome::Ok},
      {"a 200 noted as rejected", http::Status::ok, {Outcome::Ok, Outcome::Rejected}, Outcome::Rejected},
      {"the gravest note wins", http::Status::ok, {Outcome::Error, Outcome::Ok, Outcome::Rejected}, Outcome::Error},
      {"a bad request", http::Status::bad_request, {}, Outcome::Rejected},
      {"a server error noted as answered", http::Status::internal_server_error, {Outcome::Ok}, Outcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Handler handler =
        gateway::measured(Operation::State, [&](const base::Context& ctx, const http::Request&, http::Response& res) {
          // Notes travel in the context that measured hands to the handler, so they must be made
          // on ctx and not on the context of the outer call.
          for (Outcome note : c.notes) gateway::noteOutcome(ctx, note);
          res.result(c.status);
        });
    const Counted before = Counted::Now("state");
    http::Response res;
    handler(base::Background(), http::Request{}, res);
    EXPECT_EQ(Counted::Now("state").Since(before), OneRequest(c.counted));
  }
}

// A staged handler counts when its answer goes out, once, with what any stage
// noted.
TEST(Measured, CountsAStagedRequestWhenItsAnswerIsSent) {
  struct Case {
    std::string name;
    bool answered_at_once;
    int replies;  // how many times the rest replies
    Outcome counted;
  };
  const std::vector<Case> cases = {
      {"answered in the first stage", true, 0, Outcome::Rejected},
      {"answered by the rest", false, 1, Outcome::Error},
      {"a second reply does not count", false, 2, Outcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::StagedHandler handler = gateway::measuredStaged(
        Operation::ParkingCheck, [&](const base::Context& ctx, const http::Request&, http::Response&) -> http::Next {
          gateway::noteOutcome(ctx, Outcome::Rejected);
          if (c.answered_at_once) return {};
          // The rest runs after the first stage has returned, so it holds its own copy of ctx. Its
          // Error outweighs the Rejected noted earlier, which is why these cases count as Error.
          return {[&c, ctx](http::Response res, const http::Reply& reply) {
            gateway::noteOutcome(ctx, Outcome::Error);
            for (int i = 0; i < c.replies; ++i) reply(res);
          }};
        });
    const Counted before = Counted::Now("ParkingCheck");
    http::Response res;
    http::Next next = handler(base::Background(), http::Request{}, res);
    // An empty rest tells the caller that res already holds the answer.
    ASSERT_EQ(next.rest == nullptr, c.answered_at_once);
    if (next.rest) {
      // Four zeros: until a reply is made the request is neither counted nor timed.
      EXPECT_EQ(Counted::Now("ParkingCheck").Since(before), (std::array<double, 4>{})) << "counted before the answer";
      int sent = 0;
      // With two replies, sent reaches 2 while the registry grows by one: the wrapper passes each
      // reply on but counts only the first.
      next.rest(std::move(res), [&](http::Response) { ++sent; });
      EXPECT_EQ(sent, c.replies) << "every reply goes on to the server, which keeps the first";
    }
    EXPECT_EQ(Counted::Now("ParkingCheck").Since(before), OneRequest(c.counted));
  }
}

TEST(Measured, EveryOperationAndOutcomeShowsFromTheStart) {
  // The handler is built but never called, so this test adds no request. Others in the process may
  // have, hence the checks for at least 0 rather than exactly 0.
  gateway::measured(Operation::State, [](const base::Context&, const http::Request&, http::Response&) {});
  for (const std::string operation : {"ParkingCheck", "ParkInfoPay", "state"}) {
    SCOPED_TRACE(operation);
    const Counted now = Counted::Now(operation);
    for (double value : now.outcomes) EXPECT_GE(value, 0);
    EXPECT_GE(now.timed, 0);
  }
}

}  // namespace
