#pragma once
// The worker applies the journal a session at a time: the records of one
// session, in journal order, are applied under one lock with one write.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "database/journal.h"
#include "termex/messages.h"

namespace gateway {

struct SessionGroup {
  // The session the terminals were answered with; "" for records of an older
  // build, whose session is found by card.
  std::string SessionID;
  std::string CardID;  // the first record's, trimmed
  std::vector<uint64_t> Seqs;
  std::vector<termex::Request> Requests;  // decoded and trimmed, one per record

  // What tells this group's records apart from other sessions' in a pass.
  std::string Key() const;
};

// The records in groups by session, each group in journal order, the groups in
// the order of their first record. A record whose group key is in held_back
// is left for a later pass (an earlier record of its session failed in this
// one); a body that cannot be decoded is logged and left too.
std::vector<SessionGroup> groupRecords(const base::Context& ctx, const std::vector<database::Record>& records,
                                       const std::set<std::string>& held_back);

}  // namespace gateway
