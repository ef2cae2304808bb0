// Payments end to end: the tellora binary takes ParkInfoPay requests, journals
// them and applies them to the session in etcd, against the etcd and NATS
// servers that scripts/test started (or servers of a test's own, which it
// stops and starts again).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connector/queue.h"
#include "database/journal.h"
#include "etcd/client.h"
#include "json/decode.h"
#include "json/encode.h"
#include "model/session.h"
#include "support/etcd_server.h"
#include "support/gateway_process.h"
#include "support/hostile_xml.h"
#include "support/inbox.h"
#include "support/local_zone.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayPeers;
using testsupport::TerminalPayment;

// How long a test waits for something the binary does on its own (the worker
// ticks once a second); reaching it means it never happened.
constexpr auto kPatience = 30s;

const std::string kGrace = "business_logic:\n  grace_time: 15m\n";

// One gateway with its own session and card in the storage.
class Payments : public testsupport::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    session_id_ = "it-pay-" + name + "-" + std::to_string(getpid());
    card_id_ = "card-" + session_id_;
  }
  void TearDown() override {
    gateway_.reset();
    if (etcd_ && !own_etcd_) {
      etcd_->Delete(ctx_, "/store/sessions/" + session_id_);
      etcd_->Delete(ctx_, "/store/cards/" + card_id_);
      for (const auto& [session, card] : more_sessions_) {
        etcd_->Delete(ctx_, "/store/sessions/" + session);
        etcd_->Delete(ctx_, "/store/cards/" + card);
      }
    }
  }

  // Starts a gateway on these peers with the session and its card in etcd,
  // and waits until its cache holds them.
  testsupport::GatewayProcess& StartGateway(const GatewayPeers& on) {
    auto client = etcd::Client::Connect(ctx_, {.endpoints = on.etcd});
    EXPECT_TRUE(client) << base::ErrorText(client.error());
    if (client) etcd_ = *client;
    gateway_ = std::make_unique<testsupport::GatewayProcess>(TELLORA_BINARY, on, session_id_);
    gateway_->Seed({.service = service_extra_, .parking = kGrace});
    putSession(session_id_, card_id_);
    for (const auto& [session, card] : more_sessions_) putSession(session, card);
    Restart();
    return *gateway_;
  }

  // An active session holding payment P0, and its card pointing to it.
  void putSession(const std::string& session_id, const std::string& card_id) {
    put("/store/cards/" + card_id, R"({"id":")" + card_id + R"(","status":0,"session_id":")" + session_id + R"("})");
    put("/store/sessions/" + session_id,
        R"({"id":")" + session_id + R"(","status":1,"card":{"id":")" + card_id + R"(","session_id":")" + session_id +
            R"("},"anticipated_stop_time":"2023-02-01T08:00:00+03:00","last_changed":"2020-01-01T00:00:00Z",)"
            R"("payments":[{"type":1,"method":1,"uin":"P0","amount":10,"date":"2023-02-01T07:00:00+03:00",)"
            R"("date_receiving":"2023-02-01T07:00:00+03:00"}]})");
  }
  testsupport::GatewayProcess& StartGateway() { return StartGateway(peers); }

  // Starts the gateway (again) and waits until its cache is warm and it
  // answers: the cache may be warm before the listener is up.
  void Restart() {
    const size_t warmed = gateway_->LogCount("cache was warmed up in");
    gateway_->Start();
    ASSERT_TRUE(gateway_->WaitForLog("cache was warmed up in", warmed + 1)) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitUntilServing()) << gateway_->Log();
  }

  // Stops the gateway at once, as a crash would.
  void Crash() {
    gateway_->Proc().Signal(SIGKILL);
    gateway_->Proc().Wait();
  }

  // The gateway's journal, read while the gateway is stopped.
  std::vector<database::Record> Journal() {
    auto db = database::New(ctx_, gateway_->Dir());
    EXPECT_TRUE(db) << base::ErrorText(db.error());
    if (!db) return {};
    auto records = (*db)->Records();
    EXPECT_TRUE(records) << base::ErrorText(records.error());
    return records ? *records : std::vector<database::Record>{};
  }

  // The records whose payments the session does not hold yet (the worker may
  // have been stopped after a session write, before the record's deletion).
  std::vector<database::Record> Pending(std::vector<database::Record> records) {
    auto session = Stored();
    if (!session) return records;
    std::erase_if(records, [&](const database::Record& r) {
      for (const auto& p : session->Payments) {
        if (r.Value.find("<Uin>" + p.UIN + "</Uin>") != std::string::npos) return true;
      }
      return false;
    });
    return records;
  }

  testsupport::TerminalRequest Request(std::vector<TerminalPayment> payments, const std::string& card = "") const {
    testsupport::TerminalRequest r;
    r.CardID = card.empty() ? card_id_ : card;
    r.Payments = std::move(payments);
    return r;
  }

  // Posts the request; the answer's body.
  std::string Pay(const std::string& body) {
    testsupport::HTTPAnswer r = gateway_->Post("/ParkInfoPay", body);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return r.body;
  }
  std::string Pay(std::vector<TerminalPayment> payments) { return Pay(testsupport::RequestXML(Request(payments))); }

  // The session as etcd holds it now.
  std::optional<model::Session> Stored(const std::string& id = "") {
    auto r = etcd_->Get(ctx_, "/store/sessions/" + (id.empty() ? session_id_ : id));
    if (!r || r->kvs.empty()) return std::nullopt;
    model::Session session;
    if (base::Error err = json::Unmarshal(r->kvs.front().value, session)) {
      ADD_FAILURE() << base::ErrorText(err) << ": " << r->kvs.front().value;
      return std::nullopt;
    }
    return session;
  }

  // How many times etcd has written the session's key.
  int64_t Writes(const std::string& id) {
    auto r = etcd_->Get(ctx_, "/store/sessions/" + id);
    EXPECT_TRUE(r && !r->kvs.empty());
    return r && !r->kvs.empty() ? r->kvs.front().version : 0;
  }

  // Waits until the stored session satisfies condition; the last one read.
  std::optional<model::Session> WaitForSession(const std::function<bool(const model::Session&)>& condition,
                                               const std::string& id = "", base::Duration patience = kPatience) {
    std::optional<model::Session> session;
    for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      session = Stored(id);
      if (session && condition(*session)) return session;
    }
    ADD_FAILURE() << "the session never reached the state awaited; log:\n" << gateway_->Log();
    return session;
  }

  // Subscribes to topic on the queue at url.
  std::shared_ptr<testsupport::Inbox> Subscribe(const std::string& url, const std::string& topic) {
    auto inbox = std::make_shared<testsupport::Inbox>();
    if (!subscriber_) {
      auto q = connector::NewQueue(ctx_, url);
      EXPECT_TRUE(q) << base::ErrorText(q.error());
      if (!q) return inbox;
      subscriber_ = *q;
    }
    EXPECT_FALSE(subscriber_->Subscribe(ctx_, topic, inbox->Callback()));
    return inbox;
  }

  // The next message of inbox that contains every one of parts; others are
  // skipped (other tests may publish on the shared server).
  std::optional<std::string> NextMessage(testsupport::Inbox& inbox, const std::vector<std::string>& parts) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
      auto message = inbox.Next(std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now()));
      if (!message) break;
      const std::string& data = message->second.Data;
      bool all = true;
      for (const auto& part : parts) all = all && data.find(part) != std::string::npos;
      if (all) return data;
    }
    return std::nullopt;
  }

  // Holds the session's storage lock with etcdctl until the returned process stops.
  testsupport::Process HoldLock(const std::string& session = "") {
    const std::string log = gateway_->Dir() + "/etcdctl-lock.log";
    const std::string name = "/services/lock/sessions/" + (session.empty() ? session_id_ : session);
    auto holder = testsupport::StartEtcdctl(gateway_->Peers().etcd, {"lock", name}, log);
    EXPECT_TRUE(holder) << base::ErrorText(holder.error());
    if (!holder) return {};
    bool held = false;
    for (auto end = std::chrono::steady_clock::now() + kPatience; !held && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      auto keys = etcd_->GetPrefix(ctx_, name + "/");
      held = keys && !keys->kvs.empty();
    }
    EXPECT_TRUE(held) << "etcdctl never took the lock";
    return std::move(*holder);
  }

  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(etcd_);
    auto r = etcd_->Put(ctx_, key, value);
    ASSERT_TRUE(r) << base::ErrorText(r.error());
  }

  // The binary's local zone (it inherits TZ): three hours east of UTC, whatever the host's.
  testsupport::LocalZone zone_{"MSK-3"};
  base::Context ctx_ = base::Background();
  // Servers of a test's own, which it may stop; they outlive the gateway.
  std::unique_ptr<testsupport::EtcdServer> own_etcd_;
  std::unique_ptr<testsupport::NatsServer> own_nats_;
  std::string session_id_;
  std::string card_id_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<queue::Queuer> subscriber_;
  std::unique_ptr<testsupport::GatewayProcess> gateway_;
  std::string service_extra_;  // lines added to the service document
  // Sessions and their cards StartGateway stores beside the test's own.
  std::vector<std::pair<std::string, std::string>> more_sessions_;
};

TerminalPayment paid(const std::string& uin, const std::string& amount = "100") {
  TerminalPayment p;
  p.UIN = uin;
  p.Amount = amount;
  return p;
}

// How many payments of the session carry uin.
size_t countUIN(const model::Session& session, const std::string& uin) {
  size_t n = 0;
  for (const auto& p : session.Payments) n += p.UIN == uin;
  return n;
}

const model::Payment* findUIN(const model::Session& session, const std::string& uin) {
  for (const auto& p : session.Payments) {
    if (p.UIN == uin) return &p;
  }
  return nullptr;
}

// The most memory the process has held at once, in KiB (VmHWM).
size_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/" << pid << "/status";
  return 0;
}

// The data of the messages in inbox that contain part, up to and including
// the first that also contains last (or all that came while waiting for it).
std::vector<std::string> messagesUntil(testsupport::Inbox& inbox, const std::string& part, const std::string& last) {
  std::vector<std::string> seen;
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
    auto message = inbox.Next(std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now()));
    if (!message) break;
    const std::string& data = message->second.Data;
    if (data.find(part) == std::string::npos) continue;
    seen.push_back(data);
    if (data.find(last) != std::string::npos) break;
  }
  return seen;
}

std::vector<std::string> uins(const model::Session& session) {
  std::vector<std::string> out;
  for (const auto& p : session.Payments) out.push_back(p.UIN);
  return out;
}

TEST_F(Payments, AFullPaymentReachesTheSessionAndBothTopics) {
  auto sessions = Subscribe(peers.nats, "sessions");
  auto announced = Subscribe(peers.nats, "payments");
  StartGateway();

  TerminalPayment full = paid("U1", "500");
  full.ExternalUIN = "X1";
  full.RRN = "R1";
  full.AuthCode = "A1";
  full.CardNum = "4111";
  full.DateTime = "2023-02-01T10:00:00";
  full.Type = "full";
  full.PaymentType = "Parking_PayCard";
  TerminalPayment change = paid("U2", "50");
  change.PaymentType = "ChangeCash";
  testsupport::TerminalRequest request = Request({full, change});
  request.Exemption = "-5";
  const std::string answer = Pay(testsupport::RequestXML(request));
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<AnticipatedStopTime>2023-02-01T10:15:00+03:00</AnticipatedStopTime>"), std::string::npos)
      << answer;

  auto session = WaitForSession([](const model::Session& s) { return s.Payments.size() == 3; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2"}));
  const model::Payment* u1 = findUIN(*session, "U1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->Type, model::PaymentType::Parkomat);
  EXPECT_EQ(u1->Method, model::PaymentMethod::CreditCard);
  EXPECT_TRUE(u1->Full);
  EXPECT_EQ(u1->ExternalUIN, "X1");
  EXPECT_EQ(u1->RRN, "R1");
  EXPECT_EQ(u1->AuthCode, "A1");
  EXPECT_EQ(u1->Card, "4111");
  EXPECT_EQ(u1->Amount, 500u);
  EXPECT_EQ(u1->Date.FormatRFC3339(), "2023-02-01T10:00:00+03:00");
  EXPECT_TRUE(u1->DateReceiving.After(base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0)));
  EXPECT_EQ(u1->Terminal, "T1");
  EXPECT_EQ(u1->TerminalSession, "TS-1");
  EXPECT_TRUE(u1->Session.empty());
  EXPECT_EQ(u1->Device, 0);
  EXPECT_EQ(findUIN(*session, "U2")->Method, model::PaymentMethod::ChangeCash);
  EXPECT_FALSE(findUIN(*session, "U2")->Full);
  EXPECT_EQ(session->AnticipatedStopTime.FormatRFC3339(), "2023-02-01T10:15:00+03:00");
  EXPECT_EQ(session->TariffSelector, 4294967291u);  // -5 as unsigned
  EXPECT_TRUE(session->LastChanged.After(base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0)));

  EXPECT_TRUE(NextMessage(*sessions, {R"("id":")" + session_id_ + R"(")", R"("uin":"U1")", R"("uin":"U2")"}));
  for (const std::string uin : {"U1", "U2"}) {
    auto payment = NextMessage(*announced, {R"("session":")" + session_id_ + R"(")", R"("uin":")" + uin + R"(")"});
    ASSERT_TRUE(payment) << uin;
    EXPECT_NE(payment->find(R"("device":7)"), std::string::npos) << *payment;
  }
}

TEST_F(Payments, MalformedAndOversizedBodiesAreRefusedAndNothingOfThemIsKept) {
  auto announced = Subscribe(peers.nats, "payments");
  auto sessions = Subscribe(peers.nats, "sessions");
  auto states = Subscribe(peers.nats, "states");
  StartGateway();
  const std::string station = "PS-" + session_id_;
  const std::string pay = testsupport::RequestXML(Request({paid("HOSTILE")}));
  testsupport::TerminalRequest check = Request({});
  check.Operation = "ParkingCheck";
  check.CardID = "HOSTILE";
  const std::string report = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><message><id>" + station +
                             "</id><state><date>2024-03-05T10:20:30Z</date><error>HOSTILE</error></state></message>";

  const size_t peak_before = peakMemory(gateway_->Proc().Pid());
  for (const testsupport::HostileXML& c : testsupport::HostileXMLCases()) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, xml] :
         {std::pair{"/ParkInfoPay", pay}, {"/ParkingCheck", testsupport::RequestXML(check)}, {"/state", report}}) {
      const testsupport::HTTPAnswer answer = gateway_->Post(path, testsupport::WithHostile(xml, "HOSTILE", c));
      EXPECT_EQ(answer.status, 400) << path << ": " << answer.error << answer.body;
    }
  }
  // A billion laughs expanded would take gigabytes.
  EXPECT_LT(peakMemory(gateway_->Proc().Pid()) - peak_before, 64u * 1024) << "KiB more at the peak";

  // Sound XML, but a session could not take it in one storage write.
  std::vector<TerminalPayment> many;
  for (int i = 0; i < 101; ++i) many.push_back(paid("M" + std::to_string(i)));
  for (const auto& [body, logged] :
       {std::pair{testsupport::RequestXML(Request({paid(std::string(2000, 'L'))})),
                  "request too large: Uin is 2000 bytes long, over the limit of 1024"},
        {testsupport::RequestXML(Request(many)), "request too large: 101 payments, over the limit of 100"}}) {
    EXPECT_EQ(gateway_->Post("/ParkInfoPay", body).status, 400);
    EXPECT_TRUE(gateway_->WaitForLog(logged)) << gateway_->Log();
  }

  Crash();
  EXPECT_TRUE(Journal().empty());

  // A sound payment and report come through after them, alone.
  Restart();
  EXPECT_NE(Pay({paid("U-SOUND")}).find(R"(ResultCode="1")"), std::string::npos);
  EXPECT_EQ(gateway_->Post("/state", std::string(report).replace(report.find("HOSTILE"), 7, "sound")).status, 200);
  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U-SOUND") == 1; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U-SOUND"}));
  const std::string about_session = R"(")" + session_id_ + R"(")";
  EXPECT_EQ(messagesUntil(*announced, about_session, "U-SOUND").size(), 1u);
  EXPECT_EQ(messagesUntil(*sessions, about_session, "U-SOUND").size(), 1u);
  const auto reports = messagesUntil(*states, station, "sound");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports.front().find(R"("error":"sound")"), std::string::npos) << reports.front();
}

TEST_F(Payments, AReplayAddsNothingTwiceAndAnEmptyUinRejectsTheWholeRequest) {
  auto sessions = Subscribe(peers.nats, "sessions");
  StartGateway();
  const std::string session_part = R"("id":")" + session_id_ + R"(")";

  // One new UIN twice in one request is stored once.
  const std::string body = testsupport::RequestXML(Request({paid("U1"), paid("U1", "200")}));
  Pay(body);
  auto first = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") > 0; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(NextMessage(*sessions, {session_part, R"("uin":"U1")"}));
  EXPECT_EQ(countUIN(*first, "U1"), 1u);
  EXPECT_EQ(findUIN(*first, "U1")->Amount, 100u);

  // The replay changes no payment, but the session is written and announced again.
  Pay(body);
  auto second = WaitForSession([&](const model::Session& s) { return s.LastChanged.After(first->LastChanged); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Payments, first->Payments);
  EXPECT_TRUE(NextMessage(*sessions, {session_part, R"("uin":"U1")"}));
  EXPECT_TRUE(gateway_->WaitForLog("payment with UIN [U1] is duplicated", 3)) << gateway_->Log();

  const std::string refused = Pay(testsupport::RequestXML(Request({paid("U3"), paid("")})));
  EXPECT_NE(refused.find(R"(ResultCode="0")"), std::string::npos) << refused;
  EXPECT_NE(refused.find("<ErrorInfo>invalid payment UIN</ErrorInfo>"), std::string::npos) << refused;

  gateway_->Proc().Stop();
  for (const auto& record : Journal()) EXPECT_EQ(record.Value.find("U3"), std::string::npos) << record.Value;
  EXPECT_EQ(countUIN(*Stored(), "U3"), 0u);
}

TEST_F(Payments, AHeldSessionLockHoldsThePaymentBackAndTheHoldersChangeStays) {
  StartGateway();
  testsupport::Process holder = HoldLock();
  const std::string answer = Pay({paid("U1")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;

  ASSERT_TRUE(gateway_->WaitForLog("lock session error: ", 2)) << gateway_->Log();
  EXPECT_EQ(countUIN(*Stored(), "U1"), 0u);

  // The holder changes the session and lets go, while the worker may have read
  // the session before that change and be waiting for the lock.
  auto changed = Stored();
  ASSERT_TRUE(changed);
  changed->TariffSelector = 9;
  model::Payment other;
  other.UIN = "OTHER";
  changed->Payments.push_back(other);
  auto json = json::Marshal(*changed);
  ASSERT_TRUE(json);
  put("/store/sessions/" + session_id_, *json);
  holder.Stop();

  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") == 1; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "OTHER", "U1"}));
  EXPECT_EQ(session->TariffSelector, 9u);
}

TEST_F(Payments, WithTheStorageDownTerminalsAreStillAnsweredAndPaymentsAppliedLater) {
  own_etcd_ = std::make_unique<testsupport::EtcdServer>();
  testsupport::EtcdServer& etcd = *own_etcd_;
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  StartGateway({{etcd.Endpoint()}, peers.nats});

  etcd.Stop();
  // Several records failing in the journal do not hold the next answer back.
  std::string answer = Pay({paid("U1")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;
  ASSERT_TRUE(gateway_->WaitForLog("update session error: ")) << gateway_->Log();
  answer = Pay({paid("U2")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;
  answer = Pay({paid("U3")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;

  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  auto session = WaitForSession([](const model::Session& s) { return s.Payments.size() == 4; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2", "U3"}));
}

TEST_F(Payments, AnAnsweredPaymentSurvivesACrashAndIsAppliedOnceInOrder) {
  StartGateway();
  Pay({paid("U1")});
  Crash();
  Restart();
  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") > 0; });
  ASSERT_TRUE(session);

  // Records left by a crash keep their order, and new ones follow them.
  testsupport::Process holder = HoldLock();
  Pay({paid("U2")});
  Pay({paid("U3")});
  Crash();
  auto left = Pending(Journal());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].Value.find("<Uin>U2</Uin>"), std::string::npos) << left[0].Value;
  EXPECT_NE(left[1].Value.find("<Uin>U3</Uin>"), std::string::npos) << left[1].Value;
  EXPECT_LT(left[0].Seq, left[1].Seq);

  Restart();
  Pay({paid("U4")});
  Crash();
  auto kept = Pending(Journal());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Seq, left[0].Seq);
  EXPECT_EQ(kept[1].Seq, left[1].Seq);
  EXPECT_GT(kept[2].Seq, left[1].Seq);
  EXPECT_NE(kept[2].Value.find("<Uin>U4</Uin>"), std::string::npos) << kept[2].Value;

  Restart();
  holder.Stop();
  session = WaitForSession([](const model::Session& s) { return countUIN(s, "U4") > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2", "U3", "U4"}));
}

TEST_F(Payments, AWindows1251BodyIsJournalledAsSentAndAppliedAsText) {
  StartGateway();
  testsupport::Process holder = HoldLock();
  // "Чек-1" and "Карта 7" in windows-1251.
  TerminalPayment payment = paid("U1");
  payment.ExternalUIN = "\xD7\xE5\xEA-1";
  payment.CardNum = "\xCA\xE0\xF0\xF2\xE0 7";
  testsupport::TerminalRequest request = Request({payment});
  request.Encoding = "windows-1251";
  const std::string body = testsupport::RequestXML(request);
  const std::string answer = Pay(body);
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;

  gateway_->Proc().Stop();
  auto kept = Journal();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Value, body);

  Restart();
  holder.Stop();
  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(findUIN(*session, "U1")->ExternalUIN, "Чек-1");
  EXPECT_EQ(findUIN(*session, "U1")->Card, "Карта 7");
}

TEST_F(Payments, WithTheQueueDownTerminalsAreAnsweredAndSessionsUpdated) {
  own_nats_ = std::make_unique<testsupport::NatsServer>();
  testsupport::NatsServer& nats = *own_nats_;
  ASSERT_FALSE(nats.Start());
  // While it reconnects the client buffers what is published; a buffer of one
  // byte takes the first message and refuses every later one.
  StartGateway({peers.etcd, nats.URL() + "?reconect_buffer_size=1"});

  nats.Stop();
  ASSERT_TRUE(gateway_->WaitForLog("nats disconnected")) << gateway_->Log();
  std::string answer = Pay({paid("U1")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;
  const size_t before = gateway_->LogCount("publish payment error: ");
  answer = Pay({paid("U2"), paid("U3")});
  EXPECT_NE(answer.find(R"(ResultCode="1")"), std::string::npos) << answer;
  EXPECT_TRUE(gateway_->WaitForLog("publish payment error: ", before + 2)) << gateway_->Log();

  auto session = WaitForSession([](const model::Session& s) { return s.Payments.size() == 4; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2", "U3"}));
  EXPECT_TRUE(gateway_->WaitForLog("publish session error: ")) << gateway_->Log();
}

// Takes the messages of inbox until one contains last, and counts those about
// session on the way (the last one included); 0 when last never came.
size_t countUntil(testsupport::Inbox& inbox, const std::string& session, const std::string& last) {
  size_t about = 0;
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
    auto message = inbox.Next(std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now()));
    if (!message) break;
    const std::string& data = message->second.Data;
    if (data.find(R"("id":")" + session + R"(")") == std::string::npos) continue;
    ++about;
    if (data.find(last) != std::string::npos) return about;
  }
  return 0;
}

TEST_F(Payments, ABacklogIsAppliedWithOneWriteAndOneAnnouncementPerSession) {
  own_etcd_ = std::make_unique<testsupport::EtcdServer>();
  testsupport::EtcdServer& etcd = *own_etcd_;
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  const std::string other = session_id_ + "-b", other_card = card_id_ + "-b";
  more_sessions_ = {{other, other_card}};
  auto sessions = Subscribe(peers.nats, "sessions");
  StartGateway({{etcd.Endpoint()}, peers.nats});

  etcd.Stop();
  std::vector<std::string> mine = {"P0"}, theirs = {"P0"};
  for (int i = 0; i < 10; ++i) {
    mine.push_back("A" + std::to_string(i));
    theirs.push_back("B" + std::to_string(i));
    Pay({paid(mine.back())});
    Pay(testsupport::RequestXML(Request({paid(theirs.back())}, other_card)));
  }
  ASSERT_TRUE(gateway_->WaitForLog("update session error: ")) << gateway_->Log();
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();

  auto session = WaitForSession([](const model::Session& s) { return s.Payments.size() == 11; });
  auto other_session = WaitForSession([](const model::Session& s) { return s.Payments.size() == 11; }, other);
  ASSERT_TRUE(session && other_session);
  EXPECT_EQ(uins(*session), mine);
  EXPECT_EQ(uins(*other_session), theirs);
  // Stored once by the test, written once by the worker.
  EXPECT_EQ(Writes(session_id_), 2);
  EXPECT_EQ(Writes(other), 2);

  // One announcement for the ten; the next payment's is the second.
  Pay({paid("A10")});
  EXPECT_EQ(countUntil(*sessions, session_id_, R"("uin":"A10")"), 2u);
}

TEST_F(Payments, ALaterRecordWaitsForAnEarlierOneOfItsSessionThatFailed) {
  StartGateway();
  testsupport::Process holder = HoldLock();
  testsupport::TerminalRequest first = Request({paid("U1")});
  first.Exemption = "5";
  Pay(testsupport::RequestXML(first));
  ASSERT_TRUE(gateway_->WaitForLog("lock session error: ")) << gateway_->Log();

  testsupport::TerminalRequest later = Request({paid("U2")});
  later.Exemption = "7";
  Pay(testsupport::RequestXML(later));
  const size_t failed = gateway_->LogCount("lock session error: ");
  ASSERT_TRUE(gateway_->WaitForLog("lock session error: ", failed + 1)) << gateway_->Log();
  EXPECT_EQ(countUIN(*Stored(), "U2"), 0u);
  EXPECT_TRUE(gateway_->WaitForLog("payment journal backlog: ")) << gateway_->Log();

  holder.Stop();
  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U2") > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2"}));
  EXPECT_EQ(session->TariffSelector, 7u);
}

TEST_F(Payments, APaymentLandsOnTheSessionTheTerminalWasTold) {
  const std::string next = session_id_ + "-next";
  more_sessions_ = {{next, "card-of-" + next}};
  StartGateway();
  testsupport::Process holder = HoldLock();
  const std::string answer = Pay({paid("U1")});
  EXPECT_NE(answer.find("<SessionId>" + session_id_ + "</SessionId>"), std::string::npos) << answer;
  ASSERT_TRUE(gateway_->WaitForLog("lock session error: ")) << gateway_->Log();

  // The ticket card is handed to the next session before the worker gets to
  // the payment.
  const std::string card = R"({"id":")" + card_id_ + R"(","status":0,"session_id":")" + next + R"("})";
  put("/store/cards/" + card_id_, card);
  holder.Stop();

  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1"}));
  EXPECT_EQ(countUIN(*Stored(next), "U1"), 0u);
  auto stored_card = etcd_->Get(ctx_, "/store/cards/" + card_id_);
  ASSERT_TRUE(stored_card && !stored_card->kvs.empty());
  EXPECT_EQ(stored_card->kvs.front().value, card) << "the card was taken back";
}

TEST_F(Payments, CrashesWhileABacklogDrainsApplyEveryPaymentOnceToItsSession) {
  own_etcd_ = std::make_unique<testsupport::EtcdServer>();
  testsupport::EtcdServer& etcd = *own_etcd_;
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  constexpr int kSessions = 8, kEach = 25;
  auto session_of = [&](int i) { return session_id_ + "-" + std::to_string(i); };
  auto card_of = [&](int i) { return card_id_ + "-" + std::to_string(i); };
  for (int i = 0; i < kSessions; ++i) more_sessions_.emplace_back(session_of(i), card_of(i));
  StartGateway({{etcd.Endpoint()}, peers.nats});

  etcd.Stop();
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kSessions; ++i) {
      Pay(testsupport::RequestXML(Request({paid("S" + std::to_string(i) + "-" + std::to_string(n))}, card_of(i))));
    }
  }
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();

  // Killed as soon as it has applied something, again and again, while the
  // backlog drains.
  for (int crash = 0; crash < 5; ++crash) {
    const size_t applied = gateway_->LogCount("session updated successfuly");
    if (!gateway_->WaitForLog("session updated successfuly", applied + 1)) break;
    Crash();
    Restart();
  }
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(session_of(i));
    // A session whose lock the killed gateway held waits for its lease to
    // lapse (a minute).
    auto session =
        WaitForSession([](const model::Session& s) { return s.Payments.size() == 1 + kEach; }, session_of(i), 120s);
    ASSERT_TRUE(session);
    std::vector<std::string> expected = {"P0"};
    for (int n = 0; n < kEach; ++n) expected.push_back("S" + std::to_string(i) + "-" + std::to_string(n));
    EXPECT_EQ(uins(*session), expected);
  }
}

TEST_F(Payments, ANearlyFullJournalRefusesPaymentsUntilTheWorkerDrainsIt) {
  service_extra_ = "journal:\n  map_size: 262144\n";
  StartGateway();
  testsupport::Process holder = HoldLock();
  // Twenty payments a request, "R<n>-<i>".
  auto request = [this](int n) {
    std::vector<TerminalPayment> payments;
    for (int i = 0; i < 20; ++i) payments.push_back(paid("R" + std::to_string(n) + "-" + std::to_string(i)));
    return testsupport::RequestXML(Request(payments));
  };

  int accepted = 0;
  testsupport::HTTPAnswer answer;
  for (; accepted < 1000; ++accepted) {
    answer = gateway_->Post("/ParkInfoPay", request(accepted));
    if (answer.status != 200) break;
  }
  ASSERT_EQ(answer.status, 500) << answer.error << answer.body;
  EXPECT_EQ(answer.body, "payment journal is full\n");
  const std::string refused = "R" + std::to_string(accepted) + "-0";
  ASSERT_GT(accepted, 0);

  holder.Stop();
  const std::string last = "R" + std::to_string(accepted - 1) + "-19";
  auto session = WaitForSession([&](const model::Session& s) { return countUIN(s, last) > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(countUIN(*session, refused), 0u);
  EXPECT_EQ(session->Payments.size(), 1 + 20 * static_cast<size_t>(accepted));
  const std::string after = Pay({paid("AFTER")});
  EXPECT_NE(after.find(R"(ResultCode="1")"), std::string::npos) << after;
}

TEST_F(Payments, ARecordWhoseSessionIsGoneHoldsUpNoOtherSession) {
  const std::string gone = session_id_ + "-gone", gone_card = card_id_ + "-gone";
  more_sessions_ = {{gone, gone_card}};
  StartGateway();
  // Journalled while its session is still there, then the session goes.
  testsupport::Process holder = HoldLock(gone);
  Pay(testsupport::RequestXML(Request({paid("G1")}, gone_card)));
  ASSERT_TRUE(etcd_->Delete(ctx_, "/store/sessions/" + gone));
  holder.Stop();

  Pay({paid("U1")});
  auto session = WaitForSession([](const model::Session& s) { return countUIN(s, "U1") > 0; });
  ASSERT_TRUE(session);
  EXPECT_TRUE(gateway_->WaitForLog("session not found: storage: data not found")) << gateway_->Log();
  // Tried again pass after pass, it still holds up nobody.
  const size_t failed = gateway_->LogCount("session not found: ");
  ASSERT_TRUE(gateway_->WaitForLog("session not found: ", failed + 1)) << gateway_->Log();
  Pay({paid("U2")});
  session = WaitForSession([](const model::Session& s) { return countUIN(s, "U2") > 0; });
  ASSERT_TRUE(session);
  EXPECT_EQ(uins(*session), (std::vector<std::string>{"P0", "U1", "U2"}));
}

TEST_F(Payments, AStopWhileEtcdIsAwayWaitsOnlyForTheSessionsUnderWay) {
  own_etcd_ = std::make_unique<testsupport::EtcdServer>();
  testsupport::EtcdServer& etcd = *own_etcd_;
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  // One session at a time: each waits for etcd until its deadline.
  service_extra_ = "journal:\n  workers: 1\n";
  constexpr int kSessions = 40;
  for (int i = 0; i < kSessions; ++i) {
    more_sessions_.emplace_back(session_id_ + "-" + std::to_string(i), card_id_ + "-" + std::to_string(i));
  }
  StartGateway({{etcd.Endpoint()}, peers.nats});

  etcd.Stop();
  for (const auto& [session, card] : more_sessions_) {
    Pay(testsupport::RequestXML(Request({paid("U-" + session)}, card)));
  }
  ASSERT_TRUE(gateway_->WaitForLog("lock session error: ")) << gateway_->Log();

  gateway_->Proc().Signal(SIGTERM);
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + kPatience; !ended && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    ended = !gateway_->Proc().Running();
  }
  EXPECT_TRUE(ended) << "still applying the backlog to an absent etcd:\n" << gateway_->Log();
  EXPECT_EQ(gateway_->Proc().Wait(), 0);
}

}  // namespace
