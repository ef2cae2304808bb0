// The charge rules against a real etcd registry and real gRPC billing peers
// on loopback that record what they receive.
#include "charge/charge.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/storage.h"
#include "json/encode.h"
#include "storage/errors.h"
#include "storage/keys.h"
#include "support/billing_server.h"
#include "support/etcd_suite.h"
#include "support/log_records.h"
#include "support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BillingServer;
using testsupport::LogRecords;

constexpr auto kWait = 20s;  // generous: CI shares two cores with the servers

model::Session ActiveSession() {
  model::Session s;
  s.ID = "S-42";
  s.Status = model::SessionStatus::Active;
  s.Start = base::Time::Now().Add(-2h);
  s.Stop = base::Time::Now();
  return s;
}

model::Payment FullPayment(model::PaymentMethod method, base::Duration ago) {
  model::Payment p;
  p.Method = method;
  p.Full = true;
  p.Amount = 500;
  p.DateReceiving = base::Time::Now().Add(-ago);
  return p;
}

class ChargeTest : public testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (!server_) return;
    // A fresh registry for every test, with the storage version in place.
    auto cleared = testsupport::Etcdctl({server_->Endpoint()}, {"del", "--prefix", "/"});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.output;
    auto version = testsupport::Etcdctl({server_->Endpoint()}, {"put", "/store/version", "4"});
    ASSERT_EQ(version.exit_code, 0) << version.output;
    auto s = connector::NewStorage(ctx_, "etcd://" + server_->Endpoint());
    ASSERT_TRUE(s) << base::ErrorText(s.error());
    storage_ = *s;
    ASSERT_FALSE(billing_.Start());
    logs_.Mark();
  }

  void RegisterBilling(const std::string& id, const std::string& grpc_address) {
    model::Service service;
    service.ID = id;
    service.Type = model::ServiceType::Billing;
    service.State = model::ServiceState::Active;
    service.Available = true;
    service.AdvertiseGRPCAddress = grpc_address;
    ASSERT_FALSE(storage_->Set(ctx_, std::string(storage::ServicesRuntimePrefix) + id, *json::Marshal(service)));
  }

  // No grace time, the given billing address.
  static charge::Settings Setters(const std::string& billing) { return {.billing_url = billing}; }

  // Rules::Get on its own thread, so that a call that never returns
  // fails the test instead of hanging it.
  base::Result<model::Charge> Charge(const model::Session& session, const charge::Settings& setters,
                                     const base::Context& ctx = base::Background()) {
    return ChargeEndingWithin(kWait, session, setters, ctx);
  }

  // Charge, which must have returned once `within` has passed, whatever
  // deadline the billing call has.
  base::Result<model::Charge> ChargeEndingWithin(base::Duration within, const model::Session& session,
                                                 const charge::Settings& setters,
                                                 const base::Context& ctx = base::Background()) {
    const charge::Rules rules(*storage_, setters);
    auto call = std::async(std::launch::async, [&] { return rules.Get(ctx, session); });
    if (call.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "Rules::Get was still running after " << base::FormatDuration(within);
    }
    if (call.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "Rules::Get did not return";
      std::terminate();  // the call still refers to this frame
    }
    return call.get();
  }

  base::Context ctx_ = base::Background();
  std::shared_ptr<storage::Storager> storage_;
  BillingServer billing_;
  LogRecords& logs_ = LogRecords::Default();
};

TEST_F(ChargeTest, AbonementWithoutTariffOwesNothingAndTouchesNothing) {
  model::Session abonement = ActiveSession();
  abonement.Type = model::SessionType::Abonement;
  // Not even billing is needed to know it.
  auto charge = Charge(abonement, {});
  ASSERT_TRUE(charge) << base::ErrorText(charge.error());
  EXPECT_EQ(*charge, model::Charge{});
  auto line = logs_.Find("abonement without tariff has no charge");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, clog::Level::Info);
  EXPECT_EQ(testsupport::Field(*line, "func"), "helper.isSession\u0421hargeable");
  EXPECT_EQ(testsupport::Field(*line, "session"), "S-42");

  abonement.TariffSelector = 5;
  charge = Charge(abonement, Setters(billing_.Address()));
  ASSERT_TRUE(charge) << base::ErrorText(charge.error());
  ASSERT_EQ(billing_.Calls(), 1u);
  EXPECT_EQ(billing_.Requests()[0].selector(), 5u);
}

TEST_F(ChargeTest, FullPaymentWithinGraceTimeWaivesTheCharge) {
  struct Case {
    std::string name;
    model::PaymentMethod method;
    bool full;
    base::Duration grace;
    bool waived;
  };
  const std::vector<Case> cases = {
      {"cash 5 min ago, grace 15 min", model::PaymentMethod::Cash, true, 15min, true},
      {"cash 5 min ago, grace 3 min", model::PaymentMethod::Cash, true, 3min, false},
      {"change never settles", model::PaymentMethod::ChangeCash, true, 15min, false},
      {"unknown method settles", model::PaymentMethod::Unknown, true, 15min, true},
      {"other card settles", model::PaymentMethod::OtherCard, true, 15min, true},
      {"a payment that is not full", model::PaymentMethod::Cash, false, 15min, false},
  };
  charge::billingpb::Charge reply;
  reply.set_amount(300);
  billing_.SetReply(reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Session session = ActiveSession();
    model::Payment payment = FullPayment(c.method, 5min);
    payment.Full = c.full;
    session.Payments = {FullPayment(model::PaymentMethod::Cash, 3h), payment};
    const size_t calls = billing_.Calls();
    logs_.Mark();
    auto charge = Charge(session, {.grace = c.grace, .billing_url = billing_.Address()});
    ASSERT_TRUE(charge) << base::ErrorText(charge.error());
    EXPECT_TRUE(logs_.Find("check full payments and grace time"));
    EXPECT_EQ(billing_.Calls() - calls, c.waived ? 0u : 1u);
    EXPECT_EQ(charge->Amount, c.waived ? 0 : 300);
  }
}

TEST_F(ChargeTest, BillingReceivesTheSessionImageAndItsAnswerComesBack) {
  model::Session session = ActiveSession();
  session.TariffSelector = 2;
  session.Payments = {FullPayment(model::PaymentMethod::Cash, 3h)};
  charge::billingpb::Charge reply;
  reply.set_amount(-15);
  reply.set_amount_text("-0.15");
  reply.set_cost(4'000'000'000u);
  reply.set_paid(500);
  reply.set_additions(-7);
  reply.set_calculation("2 started hours");
  billing_.SetReply(reply);

  auto charge = Charge(session, Setters(billing_.Address()));
  ASSERT_TRUE(charge) << base::ErrorText(charge.error());
  EXPECT_EQ(*charge, (model::Charge{-15, "-0.15", 4'000'000'000u, 500, -7, "2 started hours"}));
  ASSERT_EQ(billing_.Calls(), 1u);
  EXPECT_EQ(billing_.Requests()[0].SerializeAsString(), charge::SessionToPb(session).SerializeAsString());

  // The lines of a billed call, in order, each with the function and the session.
  std::vector<std::pair<clog::Level, std::string>> lines;
  for (const auto& r : logs_.Records()) {
    if (testsupport::Field(r, "func") != "helper.GetSessionCharge") continue;
    EXPECT_EQ(testsupport::Field(r, "session"), "S-42");
    lines.emplace_back(r.level, r.message);
  }
  const std::vector<std::pair<clog::Level, std::string>> expected = {
      {clog::Level::Info, "started"},
      {clog::Level::Info, "check full payments and grace time"},
      {clog::Level::Info, "use grpc tarivo url: " + billing_.Address()},
      {clog::Level::Info, "session to calculate charge: " + session.String()},
      {clog::Level::Info, "calculation result: " + reply.ShortDebugString()},
      {clog::Level::Trace, "completed"},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(ChargeTest, ConfiguredAddressIsDialledWithoutSpacesAndSchemeAndTheRegistryIsNotRead) {
  BillingServer registered;
  ASSERT_FALSE(registered.Start());
  RegisterBilling("tarivo-1", registered.Address());

  auto charge = Charge(ActiveSession(), Setters(" \tgrpc://" + billing_.Address() + " \n"));
  ASSERT_TRUE(charge) << base::ErrorText(charge.error());
  EXPECT_EQ(billing_.Calls(), 1u);
  EXPECT_EQ(registered.Calls(), 0u);
  EXPECT_TRUE(logs_.Find("use grpc tarivo url: " + billing_.Address()));
  EXPECT_FALSE(logs_.Find("get active tarivo: tarivo-1"));
}

TEST_F(ChargeTest, EmptyAddressDialsTheRegisteredBillingService) {
  RegisterBilling("tarivo-1", billing_.Address());
  for (std::string configured : {"", "  ", "grpc://"}) {
    SCOPED_TRACE("billing: \"" + configured + "\"");
    logs_.Mark();
    const size_t calls = billing_.Calls();
    auto charge = Charge(ActiveSession(), Setters(configured));
    ASSERT_TRUE(charge) << base::ErrorText(charge.error());
    EXPECT_EQ(billing_.Calls(), calls + 1);
    auto found = logs_.Find("get active tarivo: tarivo-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->level, clog::Level::Trace);
    EXPECT_TRUE(logs_.Find("use grpc tarivo url: " + billing_.Address()));
  }
}

TEST_F(ChargeTest, RegisteredAddressIsUsedAsStored) {
  // A scheme in the registry record is not removed: the dial fails.
  RegisterBilling("tarivo-1", "grpc://" + billing_.Address());
  auto charge = Charge(ActiveSession(), Setters(""));
  ASSERT_FALSE(charge);
  EXPECT_TRUE(logs_.Find("use grpc tarivo url: grpc://" + billing_.Address()));
  EXPECT_EQ(billing_.Calls(), 0u);
}

TEST_F(ChargeTest, WithoutBillingServiceTheRegistryErrorComesBackAndNothingIsDialled) {
  auto charge = Charge(ActiveSession(), Setters(""));
  ASSERT_FALSE(charge);
  EXPECT_EQ(charge.error(), storage::ErrDataNotFound);
  auto line = logs_.Find("get active tarivo error: " + storage::ErrDataNotFound->Message());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, clog::Level::Error);
  for (const auto& r : logs_.Records()) EXPECT_EQ(r.message.find("use grpc tarivo url"), std::string::npos);
  EXPECT_TRUE(logs_.Find("completed"));
}

TEST_F(ChargeTest, BillingDownIsAnError) {
  billing_.Stop();
  auto charge = Charge(ActiveSession(), Setters(billing_.Address()));
  ASSERT_FALSE(charge);
  EXPECT_TRUE(charge.error()->Message().starts_with("rpc error: code = Unavailable desc = "))
      << charge.error()->Message();
}

TEST_F(ChargeTest, BillingThatNeverAnswersFailsAtTheDeadline) {
  billing_.SetHold(true);
  auto setters = Setters(billing_.Address());
  setters.billing_timeout = 300ms;
  auto charge = Charge(ActiveSession(), setters);
  ASSERT_FALSE(charge);
  EXPECT_EQ(charge.error()->Message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(billing_.Calls(), 1u);  // it was asked, and did not answer
}

TEST_F(ChargeTest, EndedRequestContextEndsTheCall) {
  billing_.SetHold(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiter = std::async(std::launch::async, [&, cancel = cancel] {
    billing_.WaitForCalls(1, kWait);
    cancel();
  });
  auto charge = Charge(ActiveSession(), Setters(billing_.Address()), ctx);
  waiter.get();
  ASSERT_FALSE(charge);
  EXPECT_TRUE(charge.error()->Message().starts_with("rpc error: code = Canceled")) << charge.error()->Message();
}

// The charge is handed on from gRPC's own thread: whatever its receiver
// throws there is logged and the process goes on, and so do later calls.
TEST_F(ChargeTest, AFailingReceiverOfTheChargeEndsNothingElse) {
  const charge::Rules rules(*storage_, Setters(billing_.Address()));
  rules.Start(ctx_, ActiveSession(), [](base::Result<model::Charge>) { throw std::runtime_error("receiver failed"); });
  auto logged = logs_.WaitFor("handling the billing answer failed: receiver failed", kWait);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, clog::Level::Error);
  EXPECT_TRUE(Charge(ActiveSession(), Setters(billing_.Address())));
}

TEST_F(ChargeTest, CallsShareOneConnectionPerAddressThatSurvivesARestart) {
  BillingServer other;
  ASSERT_FALSE(other.Start());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Charge(ActiveSession(), Setters(billing_.Address())));
    ASSERT_TRUE(Charge(ActiveSession(), Setters(other.Address())));
  }
  EXPECT_EQ(billing_.Calls(), 40u);
  EXPECT_EQ(billing_.Peers().size(), 1u);
  EXPECT_EQ(other.Peers().size(), 1u);

  // A restart breaks the connection; gRPC finds the server again by itself.
  billing_.Stop();
  EXPECT_FALSE(Charge(ActiveSession(), Setters(billing_.Address())));
  ASSERT_FALSE(billing_.Start());
  const auto give_up = base::Clock::now() + kWait;
  base::Result<model::Charge> charge;
  while (!(charge = Charge(ActiveSession(), Setters(billing_.Address()))) && base::Clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(charge) << base::ErrorText(charge.error());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Charge(ActiveSession(), Setters(billing_.Address())));
  EXPECT_EQ(billing_.Calls(), 61u);
  EXPECT_EQ(billing_.Peers().size(), 2u);  // one connection before the restart, one after
}

// A billing service that goes away fails the next calls soon, not at their
// deadline, and the first call once it is back is answered (gRPC would
// still be waiting out its reconnect back-off).
TEST_F(ChargeTest, BillingAwayFailsCallsSoonAndTheFirstCallOnceBackIsAnswered) {
  struct Case {
    std::string name;
    std::function<void(testsupport::TcpRelay&)> away;
    std::function<void(testsupport::TcpRelay&)> back;
  };
  const std::vector<Case> cases = {
      {"stopped, then started on the same port", [&](testsupport::TcpRelay&) { billing_.Stop(); },
       [&](testsupport::TcpRelay&) { ASSERT_FALSE(billing_.Start()); }},
      {"fallen silent without a reset, then heard again",
       [&](testsupport::TcpRelay& relay) {
         relay.Silence();
         // Calls find no answer, each until its deadline, until the pings
         // sent while they wait find the connection dead and it is given up.
         const auto give_up = base::Clock::now() + 60s;
         while (!relay.WaitForHangUps(1, 0s) && base::Clock::now() < give_up) {
           EXPECT_FALSE(Charge(ActiveSession(), Setters(relay.Address())));
         }
         ASSERT_TRUE(relay.WaitForHangUps(1, 0s)) << "the silent connection was never given up";
       },
       [&](testsupport::TcpRelay& relay) { relay.Resume(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Billing behind a relay of its own: a new address, a channel of its own.
    testsupport::TcpRelay relay(billing_.Address());
    ASSERT_FALSE(relay.Start());
    auto setters = Setters(relay.Address());
    setters.billing_timeout = 10s;
    ASSERT_TRUE(Charge(ActiveSession(), setters));  // the channel is kept from here on

    ASSERT_NO_FATAL_FAILURE(c.away(relay));
    for (int i = 0; i < 2; ++i) {
      auto charge = ChargeEndingWithin(2500ms, ActiveSession(), setters);
      ASSERT_FALSE(charge);
      EXPECT_TRUE(charge.error()->Message().starts_with("rpc error: code = Unavailable desc = "))
          << charge.error()->Message();
    }

    const size_t calls = billing_.Calls();
    ASSERT_NO_FATAL_FAILURE(c.back(relay));
    auto charge = Charge(ActiveSession(), setters);
    ASSERT_TRUE(charge) << base::ErrorText(charge.error());
    EXPECT_EQ(billing_.Calls(), calls + 1);
  }
}

// The observer hears of every call billing was asked, once, when it ended;
// a session settled without billing, or a billing service that cannot be
// found, is no call at all.
TEST_F(ChargeTest, TheObserverHearsOfEachBillingCallOnce) {
  model::Session abonement = ActiveSession();
  abonement.Type = model::SessionType::Abonement;
  struct Case {
    std::string name;
    model::Session session;
    std::string billing;  // the configured address; empty: the registry, which names none
    bool billing_away;
    std::vector<bool> failures;  // one per call heard of
  };
  const std::vector<Case> cases = {
      {"answered", ActiveSession(), billing_.Address(), false, {false}},
      {"billing away, retried on a fresh channel", ActiveSession(), billing_.Address(), true, {true}},
      {"abonement without tariff", abonement, billing_.Address(), false, {}},
      {"no billing service registered", ActiveSession(), "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.billing_away) billing_.Stop();
    std::mutex mu;
    std::vector<bool> failures;
    std::vector<base::Duration> took;
    const charge::Rules rules(*storage_, Setters(c.billing), [&](base::Duration d, bool failed) {
      std::lock_guard lock(mu);
      failures.push_back(failed);
      took.push_back(d);
    });
    // The observer runs before the charge is handed on.
    (void)rules.Get(ctx_, c.session);
    std::lock_guard lock(mu);
    EXPECT_EQ(failures, c.failures);
    for (base::Duration d : took) EXPECT_GT(d, base::Duration::zero());
    if (c.billing_away) {
      ASSERT_FALSE(billing_.Start());
    }
  }
}

}  // namespace
