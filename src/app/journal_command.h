#pragma once
// `tellora journal list|show SEQ|count|export FILE [-path DIR]`: the payments
// a gateway has accepted and not yet applied, as operators look at them. It
// only reads, so the gateway goes on saving and applying meanwhile.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "database/journal.h"

namespace app {

// Whether the command line (args[0] the program) runs the journal command.
bool IsJournalCommand(std::span<const std::string> args);

// Runs the journal command: its output on out, its faults on err; the exit
// status, 0 on success.
int RunJournalCommand(std::span<const std::string> args, std::FILE* out, std::FILE* err);

// A record as operators see it: its request decoded where it can be.
struct JournalEntry {
  uint64_t Seq = 0;
  base::Time Saved;               // the zero time when unknown (a record of an older build)
  std::string Session;            // the session the terminal was answered with; "" when unknown
  std::string Card;               // trimmed, as the worker finds the session by it
  std::vector<std::string> UINs;  // one per payment, in order
  std::vector<uint32_t> Amounts;  // one per payment, in order
  std::string Body;               // the raw body as saved
  std::string Error;              // why the body does not decode; "" when it does
};

JournalEntry readEntry(const database::Record& record);

// How long before now saved was, in whole seconds ("3m12s"); "-" when unknown.
std::string formatAge(const base::Time& saved, const base::Time& now);

}  // namespace app
