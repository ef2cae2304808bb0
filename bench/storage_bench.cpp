// Whole-collection reads of the etcd backend against etcdctl in the same run:
// GetCardsBatch over N cards (alone, with one session read per card as the
// cache does, and with the sessions read in ranges too) against
// `etcdctl get --prefix /store/cards/ -w json > /dev/null`.
// The lines above "settled" time each read once, the first right after the
// cards were written, while the server may still be slowed by that load; the
// "settled" line then alternates etcdctl and GetCardsBatch a few times and gives
// the median of each (on a shared machine both still vary from run to run).
// Usage: storage_bench [cards=100000] [settled rounds=5]; TELLORA_ETCD_ENDPOINTS
// picks a server, otherwise one is started on free ports.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "connector/storage.h"
#include "etcd/client.h"
#include "json/encode.h"
#include "model/session.h"
#include "support/etcd_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool Load(etcd::Client& client, int n) {
  auto ctx = base::Background();
  for (int i = 0; i < n;) {
    etcd::Txn txn;
    std::vector<etcd::Op> ops;
    for (int k = 0; k < 50 && i < n; ++k, ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%08d", i);
      model::Card card;
      card.ID = std::string("C") + id;
      card.Session = std::string("S") + id;
      model::Session session;
      session.ID = card.Session;
      session.Status = model::SessionStatus::Active;
      ops.push_back(etcd::Op::Put("/store/cards/" + card.ID, *json::Marshal(card)));
      ops.push_back(etcd::Op::Put("/store/sessions/" + session.ID, *json::Marshal(session)));
    }
    if (!client.Commit(ctx, txn.Then(std::move(ops)))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::unique_ptr<testsupport::EtcdServer> server;
  auto endpoints = testsupport::EtcdEndpointsFromEnv();
  if (endpoints.empty()) {
    server = std::make_unique<testsupport::EtcdServer>([] {
      testsupport::EtcdServer::Options options;
      options.extra_args = {"--quota-backend-bytes=8589934592"};
      return options;
    }());
    if (auto err = server->Start()) {
      std::fprintf(stderr, "etcd did not start: %s\n", base::ErrorText(err).c_str());
      return 1;
    }
    endpoints = {server->Endpoint()};
  }
  auto ctx = base::Background();
  etcd::ClientConfig cfg;
  cfg.endpoints = endpoints;
  auto client = etcd::Client::Connect(ctx, cfg);
  if (!client || !(*client)->Put(ctx, "/store/version", "4") || !Load(**client, n)) {
    std::fprintf(stderr, "loading failed\n");
    return 1;
  }
  auto opened = connector::NewStorage(ctx, "etcd://" + testsupport::JoinEndpoints(endpoints));
  if (!opened) {
    std::fprintf(stderr, "%s\n", base::ErrorText(opened.error()).c_str());
    return 1;
  }
  auto s = *opened;

  // Seconds of `etcdctl get --prefix /store/cards/ -w json > /dev/null`; < 0 when it failed.
  auto time_etcdctl = [&] {
    auto start = Clock::now();
    auto ctl = testsupport::RunCommand({"sh", "-c",
                                        "ETCDCTL_API=3 etcdctl --endpoints=" + testsupport::JoinEndpoints(endpoints) +
                                            " --command-timeout=120s get --prefix /store/cards/ -w json > /dev/null"},
                                       std::chrono::minutes(5));
    double seconds = Since(start);
    if (ctl.exit_code != 0) {
      std::fprintf(stderr, "etcdctl failed: %s\n", ctl.output.c_str());
      return -1.0;
    }
    return seconds;
  };

  auto start = Clock::now();
  double etcdctl_s = time_etcdctl();
  if (etcdctl_s < 0) return 1;

  auto drain_cards = [&](auto per_card) {
    auto batch = s->GetCardsBatch(ctx, 50);
    int64_t cards = 0;
    if (!batch || !batch->Stream) return cards;
    while (auto page = batch->Stream->Recv()) {
      for (const auto& card : page->Records) {
        per_card(*card);
        ++cards;
      }
    }
    return cards;
  };

  start = Clock::now();
  int64_t cards = drain_cards([](const model::Card&) {});
  double batch_s = Since(start);

  start = Clock::now();
  int64_t found = 0;
  drain_cards([&](const model::Card& card) { found += s->GetSession(ctx, card.Session).has_value(); });
  double per_card_s = Since(start);

  start = Clock::now();
  drain_cards([](const model::Card&) {});
  int64_t sessions = 0;
  if (auto batch = s->GetSessionsBatch(ctx, 50); batch && batch->Stream) {
    while (auto page = batch->Stream->Recv()) sessions += static_cast<int64_t>(page->Records.size());
  }
  double ranged_s = Since(start);

  std::printf("cards: %lld (sessions found one by one: %lld, in ranges: %lld)\n", static_cast<long long>(cards),
              static_cast<long long>(found), static_cast<long long>(sessions));
  std::printf("etcdctl get --prefix -w json:        %8.3f s\n", etcdctl_s);
  std::printf("GetCardsBatch(50):                   %8.3f s  ratio %.2f\n", batch_s, batch_s / etcdctl_s);
  std::printf("  + GetSession per card:             %8.3f s  ratio %.2f\n", per_card_s, per_card_s / etcdctl_s);
  std::printf("  + GetSessionsBatch(50):            %8.3f s  ratio %.2f\n", ranged_s, ranged_s / etcdctl_s);

  if (rounds > 0) {
    std::vector<double> ctl_times, batch_times;
    for (int r = 0; r < rounds; ++r) {
      double t = time_etcdctl();
      if (t < 0) return 1;
      ctl_times.push_back(t);
      start = Clock::now();
      drain_cards([](const model::Card&) {});
      batch_times.push_back(Since(start));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    double ctl_m = median(ctl_times), batch_m = median(batch_times);
    std::printf("settled, median of %d: etcdctl %.3f s, GetCardsBatch(50) %.3f s  ratio %.2f\n", rounds, ctl_m, batch_m,
                batch_m / ctl_m);
  }
  return 0;
}
