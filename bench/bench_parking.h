#pragma once
// The parking the whole-run benchmarks start from: active sessions, card-K
// holding session-K, and journalled ParkInfoPay requests paying them, as a
// backlog leaves them in the gateway's journal.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace bench {

// Writes the active sessions session-FIRST .. session-(FIRST+N-1), each with
// its card and a car, through the storage backend from several threads.
base::Error SeedSessions(const base::Context& ctx, storage::Storager& store, int64_t first, int64_t n);

// A ParkInfoPay body of one full payment of 1.00, UIN PREFIX-i, for card-CARD.
std::string PaymentBody(int64_t i, int64_t card, const std::string& prefix);

// Journals n such bodies (i from 0) into dir's journal, for the cards
// card-FIRST .. card-(FIRST+SESSIONS-1) in turn, each beside the session the
// gateway answers that card with. The journal must not be open elsewhere.
base::Error FillJournal(const std::string& dir, int64_t n, int64_t sessions, int64_t first, const std::string& prefix);

}  // namespace bench
