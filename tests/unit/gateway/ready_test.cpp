/*
 * Checks that gateway::Ready answers 200 when its three probes report true and 503 otherwise, with
 * a JSON list of the parts that are missing. One Ready object serves the whole table of cases, and
 * its probes read a shared Parts value that the test changes before each request.
 */
#include "gateway/ready.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The parts as the probes report them; every request reads them afresh.
struct Parts {
  bool cache = true;
  bool journal = true;
  bool registry = true;
};

http::Response ask(const gateway::Ready& ready) {
  http::Request req;
  http::Response res;
  // Set beforehand, so a 503 can only come from the handler.
  res.result(http::Status::ok);
  ready(base::Background(), req, res);
  return res;
}

TEST(Ready, NamesWhatIsMissingInAFixedOrder) {
  struct Case {
    const char* name;
    Parts parts;
    http::Status status;
    std::string body;
  };
  // Each of the eight combinations of three parts occurs once. The list keeps the order cache,
  // journal, registry, whichever of them are missing.
  const Case cases[] = {
      {"all ready", {true, true, true}, http::Status::ok, R"({"missing":[]})"},
      {"cache cold or offline", {false, true, true}, http::Status::service_unavailable, R"({"missing":["cache"]})"},
      {"journal", {true, false, true}, http::Status::service_unavailable, R"({"missing":["journal"]})"},
      {"not registered yet", {true, true, false}, http::Status::service_unavailable, R"({"missing":["registry"]})"},
      {"storage away", {false, true, false}, http::Status::service_unavailable, R"({"missing":["cache","registry"]})"},
      {"cache and journal",
       {false, false, true},
       http::Status::service_unavailable,
       R"({"missing":["cache","journal"]})"},
      {"journal and registry",
       {true, false, false},
       http::Status::service_unavailable,
       R"({"missing":["journal","registry"]})"},
      {"nothing ready",
       {false, false, false},
       http::Status::service_unavailable,
       R"({"missing":["cache","journal","registry"]})"},
  };
  Parts parts;
  // The probes capture parts by reference, so the assignment in the loop is enough to change the
  // next answer.
  const gateway::Ready ready({.cache = [&] { return parts.cache; },
                              .journal = [&] { return parts.journal; },
                              .registry = [&] { return parts.registry; }});
  // One object through every case: the answer follows the parts as they change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = c.parts;
    const http::Response res = ask(ready);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  }
}

}  // namespace
