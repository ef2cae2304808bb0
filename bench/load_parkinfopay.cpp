// Driver of bench/load-parkinfopay.
//   load_parkinfopay fill DIR N CARDS   journals N ParkInfoPay bodies into DIR's
//                                       journal, one payment each, for the cards
//                                       card-0 .. card-(CARDS-1) in turn
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "database/journal.h"

namespace {

constexpr int kSavers = 32;

std::string Body(int64_t i, int64_t cards) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request RecordVersion=\"2\" Operation=\"ParkInfoPay\">"
         "<PartnerId>P1</PartnerId><ParkingId>BENCH-PARKING</ParkingId><TermId>T1</TermId>"
         "<SessionId>drain-" +
         std::to_string(i) + "</SessionId><CardId>card-" + std::to_string(i % cards) +
         "</CardId><RequestTime>2023-02-01T10:00:00Z</RequestTime><Payments><Payment><Uin>drain-" +
         std::to_string(i) +
         "</Uin><DateTime>2023-02-01T10:00:00</DateTime><Amount>100</Amount><Type>full</Type>"
         "<PaymentType>Parking_Cash</PaymentType></Payment></Payments></Request>";
}

int Fill(const std::string& dir, int64_t n, int64_t cards) {
  auto db = database::New(base::Background(), dir);
  if (!db) {
    std::fprintf(stderr, "open journal: %s\n", base::ErrorText(db.error()).c_str());
    return 1;
  }
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> savers;
    for (int t = 0; t < kSavers; ++t) {
      savers.emplace_back([&] {
        for (int64_t i = next++; i < n && !failed; i = next++) {
          if (base::Error err = (*db)->Save(Body(i, cards))) {
            std::fprintf(stderr, "save: %s\n", base::ErrorText(err).c_str());
            failed = true;
          }
        }
      });
    }
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fill") return Fill(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  std::fprintf(stderr, "usage: %s fill DIR N CARDS\n", argv[0]);
  return 2;
}
