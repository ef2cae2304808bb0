/*
 * Prepares benchmark data by spreading numbered tasks over a fixed pool of threads, either writing
 * active sessions to a storage backend or saving payment requests to a journal. Both fillers share
 * one loop that hands out the numbers and keeps the first error recorded. The two data sets meet
 * only through their numbering, so a payment finds its session only when both ranges cover the
 * same card number.
 */
#include "bench_parking.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/journal.h"
#include "model/session.h"

namespace bench {
namespace {

constexpr int kWriters = 16;
constexpr int kSavers = 32;  // journal saves in flight, as concurrent terminals make them

// Runs task(i) for i in [0, n) from threads threads; the first error stops
// the rest and is returned.
template <class F>
base::Error ForEach(int threads, int64_t n, F task) {
  // Each fetch-and-increment hands an index to one thread, so no index runs twice and a slow task
  // holds up only its own thread.
  std::atomic<int64_t> next{0};
  std::mutex mu;
  base::Error first_error;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int64_t i = next++; i < n; i = next++) {
          base::Error err = task(i);
          if (!err) continue;
          std::lock_guard lock(mu);
          if (!first_error) first_error = err;
          // Moving the cursor to n ends every loop at its next fetch. Tasks already running still
          // finish, and their errors are dropped.
          next = n;
        }
      });
    }
  }
  // The workers were joined when their vector left scope, so this read needs no lock.
  return first_error;
}

}  // namespace

base::Error SeedSessions(const base::Context& ctx, storage::Storager& store, int64_t first, int64_t n) {
  return ForEach(kWriters, n, [&](int64_t i) {
    const int64_t k = first + i;
    auto session = std::make_shared<model::Session>();
    session->ID = "session-" + std::to_string(k);
    session->Status = model::SessionStatus::Active;
    session->Card.emplace();
    session->Card->ID = "card-" + std::to_string(k);
    session->Card->Type = model::CardType::ParkingCard;
    session->Car.emplace();
    session->Car->Number = "A" + std::to_string(k) + "AA77";
    session->Car->Session = session->ID;
    session->Start = base::Time::Now();
    return store.UpdateSession(ctx, session);
  });
}

std::string PaymentBody(int64_t i, int64_t card, const std::string& prefix) {
  const std::string uin = prefix + "-" + std::to_string(i);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request RecordVersion=\"2\" Operation=\"ParkInfoPay\">"
         "<PartnerId>P1</PartnerId><ParkingId>BENCH-PARKING</ParkingId><TermId>T1</TermId>"
         "<SessionId>term-" +
         std::to_string(i) + "</SessionId><CardId>card-" + std::to_string(card) +
         "</CardId><RequestTime>2023-02-01T10:00:00Z</RequestTime><Payments><Payment><Uin>" + uin +
         "</Uin><DateTime>2023-02-01T10:00:00</DateTime><Amount>100</Amount><Type>full</Type>"
         "<PaymentType>Parking_Cash</PaymentType></Payment></Payments></Request>";
}

base::Error FillJournal(const std::string& dir, int64_t n, int64_t sessions, int64_t first, const std::string& prefix) {
  auto db = database::New(base::Background(), dir);
  if (!db) return db.error();
  return ForEach(kSavers, n, [&](int64_t i) {
    // With first 100 and sessions 3, i from 0 to 4 gives cards 100, 101, 102, 100, 101; sessions
    // must not be zero.
    const int64_t card = first + i % sessions;
    return (*db)->Save(PaymentBody(i, card, prefix), "session-" + std::to_string(card));
  });
}

}  // namespace bench
