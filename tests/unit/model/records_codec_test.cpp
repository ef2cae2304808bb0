// The codec on the shared records: keys in any order, lists and dictionaries
// of records, identifiers read through their text form.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "model/session.h"
#include "model/task.h"
#include "model/uuid.h"

namespace model {
namespace {

using json::Marshal;
using json::Unmarshal;

// Runs the codec over the real model records, where field tables, nested containers, times and
// identifiers meet. Text is decoded into a record and checked field by field, or a value is
// encoded, compared with exact text and decoded again. Keys are found by name whatever their
// order, so a repeated key simply overwrites the earlier value: amount is 5, then 7.
TEST(RecordsCodecTest, RecordKeysInAnyOrderAndCase) {
  // Keys out of table order, repeated (the last wins) and in another case.
  auto p = Unmarshal<Payment>(
      R"({"terminal_session":"ts","amount":5,"UIN":"u","session":"s","amount":7,"Date":"2024-03-01T10:00:00Z","zzz":1})");
  ASSERT_TRUE(p) << p.error()->Message();
  EXPECT_EQ(p->TerminalSession, "ts");
  EXPECT_EQ(p->Amount, 7u);
  EXPECT_EQ(p->UIN, "u");
  EXPECT_EQ(p->Session, "s");
  EXPECT_EQ(p->Date, base::Time::FromCivil(2024, 3, 1, 10, 0, 0, 0, 0));
}

TEST(RecordsCodecTest, ListsAndDictionariesOfRecords) {
  std::map<std::string, std::vector<Task>> tasks;
  Task t;
  t.ID = *UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  t.Priority = 2;
  t.Script = "open";
  tasks["card-2"] = {t};
  // An empty list is written as null and null reads back as an empty list, so the decoded map
  // still equals the original.
  tasks["card-1"] = {};
  auto text = Marshal(tasks);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"card-1":null,"card-2":[{"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Priority":2,)"
                   R"("Script":"open","Permanent":false,"Mandatory":false}]})");
  auto back = Unmarshal<std::map<std::string, std::vector<Task>>>(*text);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(*back, tasks);

  // A null pointer keeps its place as null in the list, so positions are the same after reading.
  // Unset times are written in full as year 1.
  std::vector<std::shared_ptr<Session>> sessions{std::make_shared<Session>(), nullptr};
  sessions[0]->ID = "s";
  auto list = Marshal(sessions);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"([{"id":"s","start":"0001-01-01T00:00:00Z","stop":"0001-01-01T00:00:00Z",)"
                   R"("anticipated_stop_time":"0001-01-01T00:00:00Z","last_changed":"0001-01-01T00:00:00Z"},null])");
  auto read = Unmarshal<std::vector<std::shared_ptr<Session>>>(*list);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  ASSERT_TRUE((*read)[0]);
  EXPECT_EQ((*read)[0]->ID, "s");
  EXPECT_FALSE((*read)[1]);
}

TEST(RecordsCodecTest, UUIDForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string form : {want, "{" + want + "}", "urn:uuid:" + want, std::string("6ba7b8109dad11d180b400c04fd430c8"),
                           std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")}) {
    auto id = UUID::Parse(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->String(), want) << form;
  }
  // Length is checked before the characters are: the empty text fails on length, while the next
  // one has the right 36 characters and fails on its final x.
  EXPECT_EQ(UUID::Parse("").error()->Message(), "invalid UUID length: 0");
  EXPECT_EQ(UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430cx").error()->Message(), "invalid UUID format");
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  UUID a = UUID::New(), b = UUID::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Bytes()[6] >> 4, 4);  // version 4
  auto task = Unmarshal<Task>(R"({"ID":"not-a-uuid"})");
  ASSERT_FALSE(task);
  // The parser's message comes through unchanged, without the field path that number errors carry;
  // "not-a-uuid" has 10 characters.
  EXPECT_EQ(task.error()->Message(), "invalid UUID length: 10");
}

}  // namespace
}  // namespace model
