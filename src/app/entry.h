#pragma once
// The process: banner, command line, start-up, the wait for a reason to stop,
// and the way out.

namespace app {

// Runs the gateway until a signal or a configuration change, or the journal
// command when the command line names it; the process's exit status.
int Main(int argc, char** argv);

}  // namespace app
