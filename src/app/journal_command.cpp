/*
 * Turns a command line into one of four reads of the payment journal and prints what they find.
 * RunJournalCommand parses the arguments, has pickAction match them against kActions, and only
 * then opens the reader, so a usage mistake is reported without touching the journal. The chosen
 * action gets the reader, the output and a single time to measure ages from. list and exportTo
 * stream records through forEachRecord, while show and count take one snapshot. Records shown or
 * exported pass through readEntry, which still returns an entry when a body does not decode.
 */
#include "app/journal_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "app/command_line.h"
#include "base/duration.h"
#include "database/reader.h"
#include "gateway/payment_report.h"
#include "json/encode.h"
#include "termex/xml.h"

// One exported line per record.
template <>
struct json::Fields<app::JournalEntry> {
  // The error key is left out for a record that decoded, so its presence marks the lines whose
  // card, uins and amounts could not be filled.
  static constexpr auto list =
      std::make_tuple(Field("seq", &app::JournalEntry::Seq), Field("saved", &app::JournalEntry::Saved),
                      Field("session", &app::JournalEntry::Session), Field("card", &app::JournalEntry::Card),
                      Field("uins", &app::JournalEntry::UINs), Field("amounts", &app::JournalEntry::Amounts),
                      Field("body", &app::JournalEntry::Body), Field("error", &app::JournalEntry::Error, kOmitEmpty));
};

namespace app {
namespace {

constexpr std::string_view kCommandName = "journal";
constexpr std::string_view kSynopsis = "list | show SEQ | count | export FILE [-path DIR]";
// Records read per snapshot. A snapshot ends before its records are written
// out, so that however slowly the output is taken, the gateway is never kept
// from reusing the pages its deletions free.
constexpr size_t kChunkRecords = 1024;

// The operand an action takes after its name.
enum class Operand { None, Seq, File };

// pickAction fills only the member the action's Operand kind calls for; the other keeps its
// default.
struct Operands {
  uint64_t seq = 0;
  std::string file;
};

// The journal and where the output goes.
struct Target {
  // Borrowed from RunJournalCommand, which keeps the reader open until the action returns.
  const database::Reader& reader;
  std::FILE* out;
  // Taken once per run, so that all ages in one listing count from the same moment.
  base::Time now;
};

// Each of these reads in a snapshot of its own, ended on return.
base::Result<std::vector<database::Record>> readChunk(const database::Reader& reader, uint64_t after) {
  auto snapshot = reader.Read();
  if (!snapshot) return base::Fail(snapshot.error());
  return snapshot->Records(after, kChunkRecords);
}

base::Result<database::Record> findRecord(const database::Reader& reader, uint64_t seq) {
  auto snapshot = reader.Read();
  if (!snapshot) return base::Fail(snapshot.error());
  auto record = snapshot->Find(seq);
  // The message gains the journal's path, so the operator sees which file was searched; the
  // original error is passed along as the cause.
  if (!record) return base::Fail(base::WrapError(record.error()->Message() + " in " + reader.Path(), record.error()));
  return record;
}

base::Result<database::Depth> readDepth(const database::Reader& reader) {
  auto snapshot = reader.Read();
  if (!snapshot) return base::Fail(snapshot.error());
  return snapshot->GetDepth();
}

// Calls visit with every record in key order, a chunk per snapshot; stops at
// the first error.
base::Error forEachRecord(const database::Reader& reader,
                          const std::function<base::Error(const database::Record&)>& visit) {
  // With 2500 records the chunks hold 1024, 1024 and 452, and the short one ends the loop. With
  // exactly 1024 a second read comes back empty and ends it. As each chunk has its own snapshot,
  // the walk as a whole is no single point in time: the gateway may save or apply records between
  // two chunks.
  for (uint64_t after = 0;;) {
    auto records = readChunk(reader, after);
    if (!records) return records.error();
    for (const database::Record& record : *records) {
      if (base::Error err = visit(record)) return err;
    }
    if (records->size() < kChunkRecords) return nullptr;
    // A short chunk, the empty one included, has returned above, so back() has a record to refer
    // to.
    after = records->back().Seq;
  }
}

std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

// Amounts 100 and 250 with "," give "100,250"; no items give "", which the callers turn into a
// dash through orDash.
template <class T>
std::string joined(const std::vector<T>& items, std::string_view separator) {
  std::string text;
  for (const T& item : items) {
    if (!text.empty()) text += separator;
    if constexpr (std::is_same_v<T, std::string>) {
      text += item;
    } else {
      text += std::to_string(item);
    }
  }
  return text;
}

// The cells of a listing line, each but the last padded to its column's
// width, and at least one space between cells.
std::string columns(const std::vector<std::string>& cells) {
  // Five widths for the six cells of a line: the last cell has none and is not padded.
  static constexpr size_t kWidths[] = {8, 10, 20, 38, 26};
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    // "42" in the first column gets 8 - 2 = 6 spaces. A cell of 12 characters in the column of 10
    // gets max(10, 13) - 12 = 1. Taking at least size + 1 also keeps the unsigned subtraction from
    // wrapping around.
    if (i < std::size(kWidths)) line.append(std::max(kWidths[i], cells[i].size() + 1) - cells[i].size(), ' ');
  }
  return line;
}

base::Error list(const Target& target, const Operands&) {
  std::fputs((columns({"SEQ", "AGE", "CARD", "SESSION", "UINS", "AMOUNTS"}) + "\n").c_str(), target.out);
  return forEachRecord(target.reader, [&](const database::Record& record) -> base::Error {
    const JournalEntry entry = readEntry(record);
    std::string line =
        columns({std::to_string(entry.Seq), formatAge(entry.Saved, target.now), orDash(entry.Card),
                 orDash(entry.Session), orDash(joined(entry.UINs, ",")), orDash(joined(entry.Amounts, ","))});
    // Such a record has dashes for card, uins and amounts, as readEntry stopped before them. The
    // reason goes on its line and the listing continues.
    if (!entry.Error.empty()) line += "  undecodable: " + entry.Error;
    std::fputs((line + "\n").c_str(), target.out);
    return nullptr;
  });
}

base::Error show(const Target& target, const Operands& operands) {
  auto record = findRecord(target.reader, operands.seq);
  if (!record) return record.error();
  const JournalEntry entry = readEntry(*record);
  std::string saved = "unknown";
  if (!entry.Saved.IsZero()) saved = entry.Saved.FormatRFC3339() + ", " + formatAge(entry.Saved, target.now) + " ago";
  std::string text = "seq:      " + std::to_string(entry.Seq) + "\n";
  text += "saved:    " + saved + "\n";
  text += "session:  " + orDash(entry.Session) + "\n";
  text += "card:     " + orDash(entry.Card) + "\n";
  text += "uins:     " + orDash(joined(entry.UINs, ", ")) + "\n";
  text += "amounts:  " + orDash(joined(entry.Amounts, ", ")) + "\n";
  if (!entry.Error.empty()) text += "undecodable: " + entry.Error + "\n";
  text += "body:\n" + entry.Body;
  if (!entry.Body.ends_with('\n')) text += '\n';
  // Written by length, since the body is raw and fputs would stop at a zero byte in it.
  std::fwrite(text.data(), 1, text.size(), target.out);
  return nullptr;
}

base::Error count(const Target& target, const Operands&) {
  auto depth = readDepth(target.reader);
  if (!depth) return depth.error();
  std::string text = "records: " + std::to_string(depth->Records) + "\n";
  // An empty journal has no oldest record, so only the "records: 0" line is printed.
  if (depth->Records > 0) {
    const bool known = !depth->OldestSaved.IsZero();
    text += "oldest:  " + (known ? formatAge(depth->OldestSaved, target.now) + " ago" : std::string("unknown")) + "\n";
  }
  std::fputs(text.c_str(), target.out);
  return nullptr;
}

base::Error exportTo(const Target& target, const Operands& operands) {
  const std::string& path = operands.file;
  // The records hold card numbers: the file is its owner's only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::NewError("create " + path + ": " + std::strerror(errno));
  // From here the stream owns the descriptor, and closing the stream closes both. When fdopen
  // fails the pointer is null and its deleter does not run, so the branch below closes fd itself.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "w"), std::fclose);
  if (!file) {
    ::close(fd);
    return base::NewError("create " + path + ": " + std::strerror(errno));
  }
  size_t written = 0;
  base::Error err = forEachRecord(target.reader, [&](const database::Record& record) -> base::Error {
    // A record whose body does not decode is exported too, with its raw body and the error; only a
    // failure to encode or write ends the export.
    auto line = json::Marshal(readEntry(record));
    if (!line) return line.error();
    *line += '\n';
    if (std::fwrite(line->data(), 1, line->size(), file.get()) != line->size()) {
      return base::NewError("write " + path + ": " + std::strerror(errno));
    }
    ++written;
    return nullptr;
  });
  // The stream is closed on the way out; the lines already written stay in the file.
  if (err) return err;
  // fclose writes out what is still buffered, so a full disk may show only here, and success is
  // reported after it. release() keeps the deleter from closing the stream a second time.
  if (std::fclose(file.release()) != 0) return base::NewError("write " + path + ": " + std::strerror(errno));
  std::fprintf(target.out, "exported %zu records to %s\n", written, path.c_str());
  return nullptr;
}

struct Action {
  std::string_view name;
  Operand operand;
  base::Error (*run)(const Target&, const Operands&);
};

// pickAction searches this table by name; the usage text in kSynopsis is separate, so a new action
// needs an entry in both.
constexpr Action kActions[] = {
    {"list", Operand::None, list},
    {"show", Operand::Seq, show},
    {"count", Operand::None, count},
    {"export", Operand::File, exportTo},
};

// The action and its operand the command line names; status 2 and the usage
// for one that names none.
std::expected<std::pair<const Action*, Operands>, Exit> pickAction(const Command& command) {
  auto bad = [&](const std::string& message) { return std::unexpected(Exit{2, message + "\n" + command.usage}); };
  if (command.operands.empty()) return bad("no action given");
  const std::string& name = command.operands[0];
  const Action* action = nullptr;
  for (const Action& candidate : kActions)
    if (candidate.name == name) action = &candidate;
  if (!action) return bad("unknown action \"" + name + "\"");
  // The action's own name counts as an operand: "count" makes one, "show 17" two.
  const size_t wanted = action->operand == Operand::None ? 1 : 2;
  if (command.operands.size() != wanted) return bad("wrong number of operands for " + name);
  Operands operands;
  if (action->operand == Operand::File) operands.file = command.operands[1];
  if (action->operand == Operand::Seq) {
    const std::string& text = command.operands[1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), operands.seq);
    // The whole text must be a number that fits: "12x" leaves end at the x, "-1" has no digit
    // where an unsigned number starts, and a value above the 64-bit range sets ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return bad("invalid record number \"" + text + "\"");
    }
  }
  // The pointer leads into kActions, which lives as long as the program, so it may be returned.
  return std::pair{action, operands};
}

}  // namespace

bool IsJournalCommand(std::span<const std::string> args) { return args.size() >= 2 && args[1] == kCommandName; }

int RunJournalCommand(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  // Help asked for is the output; a fault is an error.
  auto stop = [&](const Exit& exit) {
    std::fputs(exit.text.c_str(), exit.status == 0 ? out : err);
    return exit.status;
  };
  auto command = ParseCommand(args, kSynopsis);
  // The error here may also be a request for help, which carries status 0; stop tells the two
  // apart.
  if (!command) return stop(command.error());
  auto picked = pickAction(*command);
  if (!picked) return stop(picked.error());
  auto fail = [&](const base::Error& fault) {
    std::fprintf(err, "tellora journal: %s\n", fault->Message().c_str());
    return 1;
  };
  auto reader = database::Reader::Open(command->flags.Path);
  if (!reader) return fail(reader.error());
  const auto& [action, operands] = *picked;
  if (base::Error fault = action->run(Target{*reader, out, base::Time::Now()}, operands)) return fail(fault);
  // The output is buffered, so a write that fails may come to light only now; without this check
  // the command would report success for output that was lost.
  if (std::fflush(out) != 0) return fail(base::NewError(std::string("write output: ") + std::strerror(errno)));
  return 0;
}

// What the record itself holds is copied before decoding, so a body that does not decode still
// gives an entry with its number, time, session and text. Trimming changes only the decoded
// request, and Body stays as saved.
JournalEntry readEntry(const database::Record& record) {
  JournalEntry entry;
  entry.Seq = record.Seq;
  entry.Saved = record.Saved;
  entry.Session = record.SessionID;
  entry.Body = record.Value;
  auto request = termex::DecodeRequest(record.Value);
  if (!request) {
    entry.Error = request.error()->Message();
    return entry;
  }
  gateway::trimIdentifiers(*request);
  entry.Card = request->CardID;
  // Both lists grow together, so the same index in UINs and Amounts means the same payment.
  for (const termex::Payment& payment : request->PaymentsList.Items) {
    entry.UINs.push_back(payment.UIN);
    entry.Amounts.push_back(payment.Amount);
  }
  return entry;
}

std::string formatAge(const base::Time& saved, const base::Time& now) {
  if (saved.IsZero()) return "-";
  // A clock set back makes a record saved "later": it is new, not negative.
  const base::Duration age = std::max(now.Sub(saved), base::Duration::zero());
  // Parts of a second are cut off, not rounded: 192.9 s counts as 192 s, shown as "3m12s".
  return base::FormatDuration(std::chrono::floor<std::chrono::seconds>(age));
}

}  // namespace app
