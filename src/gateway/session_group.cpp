/*
 * Sorts a chunk of journal records into groups by session, or by card where the record names no
 * session, so that the worker can write a group's requests at once. Records keep their journal
 * order within a group.
 */
#include "gateway/session_group.h"

#include <map>

#include "clog/clog.h"
#include "gateway/payment_report.h"
#include "termex/xml.h"

namespace gateway {

// The prefix keeps a card apart from a session with the same text: card 42 gives "card:42",
// session 42 gives "42".
std::string SessionGroup::Key() const { return SessionID.empty() ? "card:" + CardID : SessionID; }

std::vector<SessionGroup> groupRecords(const base::Context& ctx, const std::vector<database::Record>& records,
                                       const std::set<std::string>& held_back) {
  // The decoding is the update's first step: its failure is the update's.
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "updateSession");
  std::vector<SessionGroup> groups;
  std::map<std::string, size_t> index;  // group key -> position in groups
  for (const auto& record : records) {
    auto request = termex::DecodeRequest(record.Value);
    if (!request) {
      log.Errorf("can't parse db data: %s", request.error());
      continue;
    }
    trimIdentifiers(*request);

    SessionGroup probe;
    probe.SessionID = record.SessionID;
    probe.CardID = request->CardID;
    const std::string key = probe.Key();
    // Its Seq reaches no group, so the record is not deleted and stays behind the earlier one that
    // failed.
    if (held_back.contains(key)) continue;
    // A new key gets the position its group is about to take: keys A, B, A give 0, 1, 0. Positions
    // stay valid when push_back moves the groups; pointers would not.
    auto [at, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back(std::move(probe));
    SessionGroup& group = groups[at->second];
    group.Seqs.push_back(record.Seq);
    group.Requests.push_back(std::move(*request));
  }
  return groups;
}

}  // namespace gateway
