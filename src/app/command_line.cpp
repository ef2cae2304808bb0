#include "app/command_line.h"

#include <getopt.h>

#include <charconv>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "clog/clog.h"

namespace app {
namespace {

struct Option {
  const char* name;
  const char* help;
  std::variant<std::string Flags::*, int64_t Flags::*> field;
};

constexpr Option kPath = {"path", "Path to service data store", &Flags::Path};
// In name order, as the usage lists them.
constexpr Option kOptions[] = {
    {"advertise-address", "Advertise client host:port", &Flags::AdvertiseAddress},
    {"config", "Config URL", &Flags::ConfigURL},
    kPath,
    {"port", "Service port", &Flags::Port},
    {"storage", "storage connection url", &Flags::StorageURL},
};
constexpr int kHelp = 'h';
// getopt's answer for the table's option i is kFirstOption + i: clear of the
// characters it answers with itself.
constexpr int kFirstOption = 256;

// The familiar flag listing: name and type, then the help text with the default.
std::string usageLine(const Option& option) {
  const Flags defaults;
  std::string type = "int";
  std::string value;
  if (auto text = std::get_if<std::string Flags::*>(&option.field)) {
    type = "string";
    value = base::Quote(defaults.**text);
  } else {
    value = std::to_string(defaults.*std::get<int64_t Flags::*>(option.field));
  }
  return "  -" + std::string(option.name) + " " + type + "\n    \t" + option.help + " (default " + value + ")\n";
}

// A command's options: only where the data is.
constexpr Option kCommandOptions[] = {kPath};

std::string usage(const std::string& program, std::string_view synopsis, std::span<const Option> table) {
  std::string text = "Usage of " + program + ":\n";
  if (!synopsis.empty()) text += "  " + program + " " + std::string(synopsis) + "\n";
  for (const Option& option : table) text += usageLine(option);
  return text;
}

// Sets the option's field from its text; false when the text is no value of its type.
bool assign(Flags& flags, const Option& option, std::string_view value) {
  if (auto text = std::get_if<std::string Flags::*>(&option.field)) {
    flags.** text = value;
    return true;
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return false;
  flags.*std::get<int64_t Flags::*>(option.field) = number;
  return true;
}

// The option name as written: without its dashes and without "=value".
std::string writtenName(std::string_view arg) {
  for (int i = 0; i < 2 && arg.starts_with('-'); ++i) arg.remove_prefix(1);
  return std::string(arg.substr(0, arg.find('=')));
}

std::vector<struct option> longOptions(std::span<const Option> table) {
  std::vector<struct option> options;
  for (size_t i = 0; i < table.size(); ++i) {
    options.push_back({table[i].name, required_argument, nullptr, kFirstOption + static_cast<int>(i)});
  }
  options.push_back({"h", no_argument, nullptr, kHelp});
  options.push_back({"help", no_argument, nullptr, kHelp});
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// A command line read against table. Options are taken until the first
// operand, or with operands_too before, between and after the operands,
// which are then returned in order.
struct Parsed {
  Flags flags;
  std::vector<std::string> operands;
};

std::expected<Parsed, Exit> parse(std::span<const std::string> args, std::span<const Option> table, bool operands_too,
                                  const std::string& usage_text) {
  std::vector<std::string> storage(args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::vector<struct option> options = longOptions(table);
  auto fail = [&](const std::string& message) { return std::unexpected(Exit{2, message + "\n" + usage_text}); };
  // "+" stops at the first operand, "-" hands each operand over as option 1
  // in its place; ":" tells a missing value from an unknown option.
  const char* optstring = operands_too ? "-:" : "+:";
  constexpr int kOperand = 1;

  Parsed parsed;
  optind = 0;  // getopt keeps its state in globals: start afresh
  opterr = 0;  // the faults are reported below, in our words
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const int c = getopt_long_only(static_cast<int>(storage.size()), argv.data(), optstring, options.data(), nullptr);
    if (c == -1) break;
    if (c == kOperand) {
      parsed.operands.emplace_back(optarg);
      continue;
    }
    const std::string name = writtenName(argv[at]);
    if (c == kHelp || name == "h" || name == "help") return std::unexpected(Exit{0, usage_text});
    if (c == ':') return fail("flag needs an argument: -" + name);
    // getopt takes unambiguous abbreviations; only whole names are options here.
    if (c < kFirstOption || name != table[c - kFirstOption].name) {
      return fail("flag provided but not defined: -" + name);
    }
    if (!assign(parsed.flags, table[c - kFirstOption], optarg)) {
      return fail(base::Format("invalid value %q for flag -%s: parse error", optarg, name));
    }
  }
  if (operands_too) {
    // What follows "--" is operands only.
    for (size_t i = optind; i < storage.size(); ++i) parsed.operands.push_back(argv[i]);
  }
  return parsed;
}

}  // namespace

std::expected<Flags, Exit> ParseCommandLine(std::span<const std::string> args) {
  const std::string program = args.empty() ? "tellora" : args[0];
  auto parsed = parse(args, kOptions, false, usage(program, "", kOptions));
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->flags;
}

std::expected<Command, Exit> ParseCommand(std::span<const std::string> args, std::string_view synopsis) {
  // The command's name stands where getopt expects the program's.
  const std::string name = args[0] + " " + args[1];
  std::string usage_text = usage(name, synopsis, kCommandOptions);
  auto parsed = parse(args.subspan(1), kCommandOptions, true, usage_text);
  if (!parsed) return std::unexpected(parsed.error());
  return Command{std::move(parsed->flags), std::move(parsed->operands), std::move(usage_text)};
}

void logFlags(const base::Context& ctx, const Flags& flags) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "main");
  log.Infof("Config URL: %s", base::Redacted(flags.ConfigURL));
  log.Infof("StorageURL: %s", base::Redacted(flags.StorageURL));
  log.Infof("Advertise client address: %s", flags.AdvertiseAddress);
  log.Infof("Port: %d", flags.Port);
  log.Infof("Data path: %s", flags.Path);
}

}  // namespace app
