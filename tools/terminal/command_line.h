#pragma once
// The simulator's command line: a command word, then options in the
// getopt_long_only style ("-card 1", "--card=1").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace terminal {

enum class Command { Check, Pay, State };

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitRefused = 1;  // ResultCode 0, an HTTP error status or an answer that does not read
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoAnswer = 3;  // no connection, or no answer in time

struct Options {
  Command command = Command::Check;
  bool help = false;

  std::string url = "http://127.0.0.1:8080";
  std::string partner = "DEMO-PARTNER";
  std::string parking = "DEMO-PARKING";
  std::string terminal = "DEMO-TERM-1";
  std::string session;  // the terminal's own session id; a fresh one when empty
  bool xml = false;     // print the answer as it came
  base::Duration timeout = std::chrono::seconds(10);

  // What the parking session is found by: one of them.
  std::string card;
  std::string uid;
  std::string plate;

  // The payment.
  std::optional<uint32_t> amount;
  std::string type = "Parking_Cash";
  bool full = false;
  std::string uin;      // a fresh one when empty
  std::string paid_at;  // now, as local time without offset, when empty

  // The pay-station state.
  std::string file;
  std::string content_type;  // from the file's extension when empty
};

// The options of argv, or why they make no sense.
base::Result<Options> ParseCommandLine(int argc, char** argv);

std::string Usage();

}  // namespace terminal
