#pragma once
// Child processes for tests: real servers and command line tools.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace testsupport {

// A loopback TCP port that was free a moment ago.
int FreePort();

// A fresh directory under $TMPDIR (or /tmp), removed with RemoveAll.
std::string MakeTempDir(const std::string& prefix);
void RemoveAll(const std::string& path);

// True when env TELLORA_ALLOW_SKIP=1: tests may skip instead of failing when
// their server cannot be found.
bool AllowSkip();

// A running child in its own process group, its output appended to a log
// file. The destructor kills the group and reaps the child.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  // argv[0] is looked up in PATH.
  static base::Result<Process> Start(const std::vector<std::string>& argv, const std::string& log_path);

  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int sig) const;  // to the whole group
  // Waits for the exit; the exit code, or 128 + signal.
  int Wait();
  // SIGTERM, then SIGKILL after grace; waits for the exit.
  int Stop(base::Duration grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct CommandResult {
  int exit_code = -1;  // 128 + signal when killed (also on timeout)
  std::string output;  // stdout and stderr together
};

// Runs a command to its end (killed after timeout), capturing its output.
CommandResult RunCommand(const std::vector<std::string>& argv, base::Duration timeout = std::chrono::seconds(30));

struct ApartResult {
  int exit_code = -1;  // 128 + signal when killed (also on timeout)
  std::string out;     // standard output
  std::string err;     // standard error
};

// RunCommand with standard output and standard error kept apart.
ApartResult RunCommandApart(const std::vector<std::string>& argv, base::Duration timeout = std::chrono::seconds(30));

}  // namespace testsupport
