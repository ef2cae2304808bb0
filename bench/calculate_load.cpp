// Driver of bench/load-parkingcheck: Calculate calls straight to a billing
// service over one kept channel, the baseline of a billed ParkingCheck.
//   calculate_load ADDRESS CONCURRENCY SECONDS
// Each of CONCURRENCY threads calls in a loop with the session a check of an
// hour's stay sends; prints "<calls per second> <p99 in ms>".
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "charge/billing.h"

namespace {

using Clock = std::chrono::steady_clock;

model::Session HourStay() {
  model::Session session;
  session.ID = "session-1";
  session.Status = model::SessionStatus::Active;
  session.Stop = base::Time::Now();
  session.Start = session.Stop.Add(-std::chrono::hours(1));
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS CONCURRENCY SECONDS\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int concurrency = std::stoi(argv[2]);
  const auto duration = std::chrono::seconds(std::stoi(argv[3]));
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  const auto request = charge::SessionToPb(HourStay());
  const auto ctx = base::Background();

  std::vector<std::vector<double>> latencies(static_cast<size_t>(concurrency));
  std::vector<int64_t> failures(static_cast<size_t>(concurrency));
  const auto end = Clock::now() + duration;
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < latencies.size(); ++i) {
      callers.emplace_back([&, i] {
        for (auto start = Clock::now(); start < end; start = Clock::now()) {
          auto charge = charge::Calculate(ctx, channel, request, start + std::chrono::seconds(10));
          if (!charge) ++failures[i];
          latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
  }
  std::vector<double> all;
  int64_t failed = 0;
  for (size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failed += failures[i];
  }
  if (all.empty() || failed > 0) {
    std::fprintf(stderr, "calculate_load: %lld of %zu calls failed\n", static_cast<long long>(failed), all.size());
    return 1;
  }
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("%.0f %.2f\n", static_cast<double>(all.size()) / static_cast<double>(duration.count()), p99);
  return 0;
}
