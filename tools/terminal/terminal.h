#pragma once
// What a payment terminal and a pay station say to the gateway.
#include "command_line.h"

namespace terminal {

// Sends what the command asks for and prints the answer; the exit status.
int Run(Options options);

}  // namespace terminal
