// tellora-term: a payment terminal and pay station on the command line, for
// partners to try their integration against a tellora gateway.
#include <cstdio>
#include <utility>

#include "command_line.h"
#include "terminal.h"

int main(int argc, char** argv) {
  auto options = terminal::ParseCommandLine(argc, argv);
  if (!options) {
    std::fprintf(stderr, "tellora-term: %s (see tellora-term --help)\n", options.error()->Message().c_str());
    return terminal::kExitUsage;
  }
  if (options->help) {
    std::fputs(terminal::Usage().c_str(), stdout);
    return terminal::kExitOK;
  }
  return terminal::Run(std::move(*options));
}
