// "/ready" of the binary over an etcd of its own, which the test holds,
// stops and starts again: the answer follows the cache and the registry
// record through the start, an outage and the return.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "etcd/client.h"
#include "support/etcd_suite.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/session_records.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;

// The cache checks the storage once a minute, and a check against a storage
// that is away takes up to the request timeout below: what depends on a
// check may take one and a half minutes to show.
constexpr std::chrono::seconds kCheckPatience = 150s;
// Sessions with their cards, so that the warm-up has something to read and
// takes a while: the first answer must come before it ends.
constexpr int kSessions = 10000;

const std::string kAllReady = R"({"missing":[]})";
const std::string kStorageAway = R"({"missing":["cache","registry"]})";

struct Answer {
  int status = 0;
  std::string body;
};

// GET path; status 0 while nothing answers.
Answer get(const GatewayProcess& gw, const std::string& path) {
  const testsupport::CommandResult r = gw.Get(path);
  const size_t cut = r.output.rfind('\n');
  if (r.exit_code != 0 || cut == std::string::npos) return {};
  return {std::atoi(r.output.c_str() + cut + 1), r.output.substr(0, cut)};
}

// Waits until "/ready" answers status with body.
bool readyBecomes(const GatewayProcess& gw, int status, const std::string& body, Answer& last) {
  return Eventually(
      [&] {
        last = get(gw, "/ready");
        return last.status == status && last.body == body;
      },
      kCheckPatience, 200ms);
}

double keepAliveFailures(const GatewayProcess& gw) {
  std::smatch m;
  const std::string text = get(gw, "/metrics").body;
  if (!std::regex_search(text, m, std::regex("\ntellora_registry_keepalive_failures_total ([^\n]+)\n"))) return -1;
  return std::stod(m[1].str());
}

class ReadyEndToEnd : public testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (!server_) return;
    const char* nats = std::getenv("TELLORA_NATS_URL");
    if (nats == nullptr) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_NATS_URL not set";
      FAIL() << "TELLORA_NATS_URL must name the test's NATS server";
    }
    nats_ = nats;
    seed();
  }

  void seed() {
    etcd::ClientConfig cfg;
    cfg.endpoints = {server_->Endpoint()};
    auto client = etcd::Client::Connect(ctx_, cfg);
    ASSERT_TRUE(client) << base::ErrorText(client.error());
    for (int first = 0; first < kSessions; first += 50) {
      std::vector<etcd::Op> puts;
      for (int i = first; i < first + 50; ++i) {
        puts.push_back(etcd::Op::Put("/store/sessions/" + testsupport::SessionID(i), testsupport::SessionValue(i, 1)));
        puts.push_back(etcd::Op::Put("/store/cards/" + testsupport::CardID(i), testsupport::CardValue(i)));
      }
      etcd::Txn txn;
      txn.Then(std::move(puts));
      ASSERT_TRUE((*client)->Commit(ctx_, txn));
    }
  }

  base::Context ctx_ = base::Background();
  std::string nats_;
};

TEST_F(ReadyEndToEnd, FollowsTheCacheAndTheRegistryRecord) {
  GatewayProcess gw(TELLORA_BINARY, {{server_->Endpoint()}, nats_}, "ready");
  gw.Seed();
  // Calls made while etcd is held wait for it instead of failing.
  gw.Start("etcd://" + server_->Endpoint() + "?request_timeout=30s");

  // Held from before the cache's first look at the storage (a second after
  // this line) until the listener answers: the warm-up cannot end and the
  // record cannot be written before then, whatever the machine's speed
  // afterwards. Held briefly, so that the client does not give up on etcd.
  ASSERT_TRUE(gw.WaitForLog("cache initialization start")) << gw.Log();
  server_->Pause();
  Answer held;
  const bool answered = Eventually([&] { return (held = get(gw, "/ready")).status != 0; }, 60s, 50ms);
  server_->Resume();
  ASSERT_TRUE(answered) << gw.Log();
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.body, kStorageAway);

  Answer last;
  ASSERT_TRUE(readyBecomes(gw, 200, kAllReady, last)) << last.status << " " << last.body << "\n" << gw.Log();
  EXPECT_NE(gw.LogPosition("cache was warmed up in"), std::string::npos);
  EXPECT_EQ(keepAliveFailures(gw), 0);

  server_->Stop();
  EXPECT_TRUE(readyBecomes(gw, 503, kStorageAway, last)) << last.status << " " << last.body << "\n" << gw.Log();
  EXPECT_NE(gw.LogPosition("OFFLINE mode"), std::string::npos) << gw.Log();
  EXPECT_GE(keepAliveFailures(gw), 1);

  ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();
  EXPECT_TRUE(readyBecomes(gw, 200, kAllReady, last)) << last.status << " " << last.body << "\n" << gw.Log();
  EXPECT_NE(gw.LogPosition("ONLINE mode"), std::string::npos) << gw.Log();
  // Back online the cache reads everything again.
  EXPECT_TRUE(gw.WaitForLog("cache was warmed up in", 2, kCheckPatience)) << gw.Log();
}

}  // namespace
