#pragma once
// The command line: "-name value", "-name=value", with one or two dashes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace app {

struct Flags {
  std::string ConfigURL = "file://config.yml";
  std::string StorageURL = "etcd://127.0.0.1:2379";
  std::string AdvertiseAddress = "127.0.0.1:8080";
  int64_t Port = 8080;
  std::string Path = "/data";
};

// A command line that ends the process instead of running it: the exit status
// and the text for standard error (the usage after help or a fault).
struct Exit {
  int status = 0;
  std::string text;
};

// args[0] is the program name. Parsing stops at the first argument that is not
// an option, or after "--".
std::expected<Flags, Exit> ParseCommandLine(std::span<const std::string> args);

// A command of the program ("tellora journal list -path DIR"): its operands
// and the data directory option, given before, between or after them ("--"
// ends the options). Only Path is read into flags; the rest keep their
// defaults.
struct Command {
  Flags flags;
  std::vector<std::string> operands;
  std::string usage;  // for faults found in the operands
};

// args[0] is the program name, args[1] the command's; synopsis heads the usage.
std::expected<Command, Exit> ParseCommand(std::span<const std::string> args, std::string_view synopsis);

// The parsed values, one info line each.
void logFlags(const base::Context& ctx, const Flags& flags);

}  // namespace app
