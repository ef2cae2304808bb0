// The worker's grouping of journal records by session.
#include "gateway/session_group.h"

#include <gtest/gtest.h>

#include "support/terminal_request.h"

namespace {

// Builds a record with a single payment, whose UIN tells the records apart after grouping. An
// empty session stands for a record saved without one.
database::Record record(uint64_t seq, const std::string& card, const std::string& uin, const std::string& session) {
  testsupport::TerminalRequest request;
  request.CardID = card;
  testsupport::TerminalPayment payment;
  payment.UIN = uin;
  request.Payments = {payment};
  return {.Seq = seq, .Value = testsupport::RequestXML(request), .SessionID = session, .Saved = {}};
}

struct Summary {
  std::string key;
  std::vector<uint64_t> seqs;
  std::vector<std::string> uins;
  bool operator==(const Summary&) const = default;
};

// Reduces groups to what can be compared with ==. It takes the first payment of each request, and
// at throws if there is none.
std::vector<Summary> summarize(const std::vector<gateway::SessionGroup>& groups) {
  std::vector<Summary> out;
  for (const auto& g : groups) {
    Summary s{g.Key(), g.Seqs, {}};
    for (const auto& r : g.Requests) s.uins.push_back(r.PaymentsList.Items.at(0).UIN);
    out.push_back(s);
  }
  return out;
}

TEST(GroupRecords, ASessionsRecordsStayTogetherInJournalOrder) {
  // Interleaved sessions, a record of an older build found by its (trimmed)
  // card, and a body that cannot be read.
  std::vector<database::Record> records = {
      record(1, "c-a", "A1", "s-a"),  record(2, "c-b", "B1", "s-b"),
      record(3, "c-a", "A2", "s-a"),  {.Seq = 4, .Value = "<Request", .SessionID = "s-b", .Saved = {}},
      record(5, " c-old ", "O1", ""), record(6, "c-b", "B2", "s-b"),
      record(7, "c-old", "O2", ""),
  };
  // The last argument holds the keys to hold back; here there are none.
  auto groups = gateway::groupRecords(base::Background(), records, {});
  // Groups come in the order of their first records: 1, 2 and 5. Record 4 names s-b but cannot be
  // read, so its number is missing from that group.
  EXPECT_EQ(summarize(groups),
            (std::vector<Summary>{
                {"s-a", {1, 3}, {"A1", "A2"}}, {"s-b", {2, 6}, {"B1", "B2"}}, {"card:c-old", {5, 7}, {"O1", "O2"}}}));
  EXPECT_EQ(groups[2].CardID, "c-old");
  EXPECT_TRUE(groups[2].SessionID.empty());
}

TEST(GroupRecords, HeldBackSessionsWaitWhileOthersGoOn) {
  std::vector<database::Record> records = {record(8, "c-a", "A3", "s-a"), record(9, "c-b", "B3", "s-b"),
                                           record(10, "c-old", "O3", "")};
  // Held-back sessions are named by group key: the session ID, or "card:" and the trimmed card for
  // records without a session.
  auto groups = gateway::groupRecords(base::Background(), records, {"s-a", "card:c-old"});
  EXPECT_EQ(summarize(groups), (std::vector<Summary>{{"s-b", {9}, {"B3"}}}));
}

}  // namespace
