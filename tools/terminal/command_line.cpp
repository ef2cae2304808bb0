/*
 * Turns the words of the command line into one Options value, or into an error that says what is
 * wrong with them. The first word picks the command; getopt_long_only then reads the rest against
 * a table built from kSpecs, and each option it finds is checked against the command before its
 * value is stored. Rules that span several options are tested once the scan is over, so options
 * may come in any order. The scan uses getopt's global state, so two parses must not run at the
 * same time.
 */
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace terminal {
namespace {

// Tells Apply which field an option sets. The values are not positions in kSpecs: the parser gets
// from a position to a key through Spec::key.
enum Key {
  kURL,
  kPartner,
  kParking,
  kTerminal,
  kSession,
  kXML,
  kTimeout,
  kHelp,
  kCard,
  kUID,
  kPlate,
  kAmount,
  kType,
  kFull,
  kUIN,
  kPaidAt,
  kContentType,
};

// The commands an option belongs to.
constexpr unsigned kCheck = 1u << static_cast<int>(Command::Check);
constexpr unsigned kPay = 1u << static_cast<int>(Command::Pay);
constexpr unsigned kState = 1u << static_cast<int>(Command::State);
// Check, Pay and State are enumerators 0, 1 and 2, so their bits are 1, 2 and 4 and kAll is 7. A
// command added to the enum needs its own bit here, or options marked kAll will be refused for it.
constexpr unsigned kAll = kCheck | kPay | kState;

// One option: its name without dashes, whether a value must follow, the field it sets and a mask
// of the commands that accept it.
struct Spec {
  const char* name;
  bool takes_value;
  Key key;
  unsigned commands;
};

// The getopt table is filled from this array in the same order, and the index getopt reports is
// used to look up the entry here. A new option needs a line here, a Key and a case in Apply.
constexpr Spec kSpecs[] = {
    {"url", true, kURL, kAll},
    {"partner", true, kPartner, kAll},
    {"parking", true, kParking, kAll},
    {"terminal", true, kTerminal, kAll},
    {"session", true, kSession, kCheck | kPay},
    {"xml", false, kXML, kAll},
    {"timeout", true, kTimeout, kAll},
    {"help", false, kHelp, kAll},
    {"card", true, kCard, kCheck | kPay},
    {"uid", true, kUID, kCheck | kPay},
    {"plate", true, kPlate, kCheck | kPay},
    {"amount", true, kAmount, kPay},
    {"type", true, kType, kPay},
    {"full", false, kFull, kPay},
    {"uin", true, kUIN, kPay},
    {"paid-at", true, kPaidAt, kPay},
    {"content-type", true, kContentType, kState},
};

constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"check", Command::Check}, {"pay", Command::Pay}, {"state", Command::State}};

base::Error UsageError(std::string text) { return base::NewError(std::move(text)); }

// Accepts digits only, and all of the text must be used up: "12.50" stops at the point and is
// refused, as are "-5" and "+5". 4294967296 is one too large for 32 bits and comes back as a range
// error. Zero is accepted.
base::Error ParseAmount(std::string_view text, Options& o) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return UsageError(base::Format("--amount takes whole minor units (0 to 4294967295), not %q", text));
  }
  o.amount = value;
  return nullptr;
}

// A duration of zero or less is refused just like text that does not parse, so the default in
// Options is replaced only by a positive value.
base::Error ParseTimeout(std::string_view text, Options& o) {
  auto timeout = base::ParseDuration(text);
  if (!timeout || *timeout <= base::Duration::zero()) {
    return UsageError(base::Format("--timeout takes a positive duration such as 10s or 500ms, not %q", text));
  }
  o.timeout = *timeout;
  return nullptr;
}

// Stores one option. For options without a value getopt leaves the pointer null, so the cases for
// kXML, kHelp and kFull must not read it. An option given twice keeps its last value, since each
// case overwrites the field.
base::Error Apply(Key key, const char* value, Options& o) {
  switch (key) {
    case kURL: o.url = value; break;
    case kPartner: o.partner = value; break;
    case kParking: o.parking = value; break;
    case kTerminal: o.terminal = value; break;
    case kSession: o.session = value; break;
    case kXML: o.xml = true; break;
    case kTimeout: return ParseTimeout(value, o);
    case kHelp: o.help = true; break;
    case kCard: o.card = value; break;
    case kUID: o.uid = value; break;
    case kPlate: o.plate = value; break;
    case kAmount: return ParseAmount(value, o);
    case kType: o.type = value; break;
    case kFull: o.full = true; break;
    case kUIN: o.uin = value; break;
    case kPaidAt: o.paid_at = value; break;
    case kContentType: o.content_type = value; break;
  }
  return nullptr;
}

base::Error CheckComplete(const Options& o, const std::vector<std::string>& operands) {
  if (o.command == Command::State) {
    if (operands.size() != 1) return UsageError("state takes one FILE");
    return nullptr;
  }
  if (!operands.empty()) return UsageError(base::Format("unexpected argument %q", operands.front()));
  // Each comparison counts as 0 or 1, so --card together with --plate gives 2 and is refused, as
  // is 0. An option given with an empty value counts as not given.
  const int given = !o.card.empty() + !o.uid.empty() + !o.plate.empty();
  if (given != 1) return UsageError("give one of --card, --uid or --plate");
  // PayRequest dereferences the amount without a test of its own and relies on this check. The
  // optional keeps a missing amount apart from an amount of 0.
  if (o.command == Command::Pay && !o.amount) return UsageError("pay needs --amount");
  return nullptr;
}

}  // namespace

base::Result<Options> ParseCommandLine(int argc, char** argv) {
  Options o;
  if (argc < 2) return base::Fail(UsageError("no command given"));
  const std::string_view word = argv[1];
  // Help is recognized before the command lookup, so it works without a command.
  if (word == "help" || word == "-h" || word == "-help" || word == "--help") {
    o.help = true;
    return o;
  }
  const auto* command = std::ranges::find(kCommands, word, &std::pair<std::string_view, Command>::first);
  if (command == std::end(kCommands)) return base::Fail(UsageError(base::Format("unknown command %q", word)));
  o.command = command->second;

  std::vector<option> table;
  for (const Spec& spec : kSpecs) {
    // With a null flag and a value of 0, getopt returns 0 for every option it matches and tells
    // them apart only through the index.
    table.push_back({spec.name, spec.takes_value ? required_argument : no_argument, nullptr, 0});
  }
  // getopt finds the end of the table by this all-zero entry.
  table.push_back({nullptr, 0, nullptr, 0});

  // getopt scans the words after the command.
  std::vector<char*> args = {argv[0]};
  // getopt starts at element 1, so the program name has to stay in element 0 while the command
  // word is left out.
  args.insert(args.end(), argv + 2, argv + argc);
  // A leading ':' in the option string tells a missing value (':') from an
  // unknown option ('?'); operands may stand between options.
  optind = 0;  // a fresh scan
  // Keeps getopt from printing its own messages; the errors returned below are reported by the
  // caller instead.
  opterr = 0;
  int found;
  int index = 0;
  while ((found = getopt_long_only(static_cast<int>(args.size()), args.data(), ":", table.data(), &index)) != -1) {
    if (found == ':') return base::Fail(UsageError(base::Format("%s needs a value", args[optind - 1])));
    if (found == '?') return base::Fail(UsageError(base::Format("unknown option %s", args[optind - 1])));
    const Spec& spec = kSpecs[index];
    // For example, --amount carries only the Pay bit, 2; under check the command's bit is 1, the
    // two share nothing and the option is refused.
    if ((spec.commands & (1u << static_cast<int>(o.command))) == 0) {
      return base::Fail(UsageError(base::Format("--%s is not an option of %s", spec.name, word)));
    }
    if (base::Error err = Apply(spec.key, optarg, o)) return base::Fail(err);
  }
  // Comes before the completeness check so that "pay --help" succeeds without an amount or a card.
  if (o.help) return o;
  // getopt moves operands behind the options as it scans, so whatever starts at optind now is an
  // operand.
  std::vector<std::string> operands(args.begin() + optind, args.end());
  if (base::Error err = CheckComplete(o, operands)) return base::Fail(err);
  if (o.command == Command::State) o.file = operands.front();
  return o;
}

std::string Usage() {
  return "usage: tellora-term check (--card N | --uid U | --plate P) [options]\n"
         "       tellora-term pay --amount N [--type T] [--full] [--uin U] [--paid-at TIME]\n"
         "                        (--card N | --uid U | --plate P) [options]\n"
         "       tellora-term state FILE [--content-type TYPE] [options]\n"
         "\n"
         "A payment terminal for trying a tellora gateway: check asks for the parking\n"
         "session of a card, card UID or car plate (ParkingCheck); pay reports a payment\n"
         "for it (ParkInfoPay), finding the card by a check first when given a UID or a\n"
         "plate; state posts a pay station's state from FILE to /state.\n"
         "\n"
         "  --amount N          minor currency units (hundredths)\n"
         "  --type T            payment type, default Parking_Cash (Parking_PayCard,\n"
         "                      Parking_PayTicket, ...)\n"
         "  --full              the payment settles the session\n"
         "  --uin U             the payment's unique id; a fresh one by default\n"
         "  --paid-at TIME      when it was paid, 2006-01-02T15:04:05 (local time) or\n"
         "                      RFC 3339; now by default\n"
         "  --content-type TYPE application/xml or application/json; by default from\n"
         "                      FILE's extension (.xml, .json)\n"
         "Options of every command:\n"
         "  --url URL           the gateway, default http://127.0.0.1:8080\n"
         "  --partner ID        default DEMO-PARTNER\n"
         "  --parking ID        default DEMO-PARKING\n"
         "  --terminal ID       default DEMO-TERM-1\n"
         "  --session ID        the terminal's own session id; a fresh one by default\n"
         "  --xml               print the answer as it came, not field by field\n"
         "  --timeout DURATION  for each step of a request, default 10s\n"
         "  --help              this text\n"
         "\n"
         "Exit status: 0 when the gateway accepted (ResultCode 1, or state OK);\n"
         "1 when it refused (ResultCode 0 or an HTTP error status); 2 on bad usage;\n"
         "3 when it could not be reached or did not answer in time.\n";
}

}  // namespace terminal
