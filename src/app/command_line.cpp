#include "app/command_line.h"

#include <getopt.h>

#include <charconv>
#include <string_view>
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

// In name order, as the usage lists them.
constexpr Option kOptions[] = {
    {"advertise-address", "Advertise client host:port", &Flags::AdvertiseAddress},
    {"config", "Config URL", &Flags::ConfigURL},
    {"path", "Path to service data store", &Flags::Path},
    {"port", "Service port", &Flags::Port},
    {"storage", "storage connection url", &Flags::StorageURL},
};
constexpr int kHelp = 'h';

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

std::string usage(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const Option& option : kOptions) text += usageLine(option);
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

std::vector<struct option> longOptions() {
  std::vector<struct option> options;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    options.push_back({kOptions[i].name, required_argument, nullptr, static_cast<int>(i)});
  }
  options.push_back({"h", no_argument, nullptr, kHelp});
  options.push_back({"help", no_argument, nullptr, kHelp});
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

}  // namespace

std::expected<Flags, Exit> ParseCommandLine(std::span<const std::string> args) {
  std::vector<std::string> storage(args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string program = args.empty() ? "tellora" : args[0];
  const std::vector<struct option> options = longOptions();
  auto fail = [&](const std::string& message) { return std::unexpected(Exit{2, message + "\n" + usage(program)}); };

  Flags flags;
  optind = 0;  // getopt keeps its state in globals: start afresh
  opterr = 0;  // the faults are reported below, in our words
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    // "+" stops at the first operand; ":" tells a missing value from an unknown option.
    const int c = getopt_long_only(static_cast<int>(storage.size()), argv.data(), "+:", options.data(), nullptr);
    if (c == -1) break;
    const std::string name = writtenName(argv[at]);
    if (c == kHelp || name == "h" || name == "help") return std::unexpected(Exit{0, usage(program)});
    if (c == ':') return fail("flag needs an argument: -" + name);
    // getopt takes unambiguous abbreviations; only whole names are options here.
    if (c == '?' || name != kOptions[c].name) return fail("flag provided but not defined: -" + name);
    if (!assign(flags, kOptions[c], optarg)) {
      return fail(base::Format("invalid value %q for flag -%s: parse error", optarg, name));
    }
  }
  return flags;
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
