/*
 * Starts child programs with fork and execvp, in two ways. Process keeps a long-running child
 * whose output goes to a log file, and lets the caller poll, signal and reap it. RunCommand and
 * RunCommandApart run a child to its end and collect its output through pipes. Both ways put the
 * child in its own process group, so that a signal reaches its descendants in that group too, and
 * both report the exit through ExitCode.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/context.h"

namespace testsupport {

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved. The result is -1 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, hence the writable,
  // null-terminated copy; a failure gives an empty string.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool AllowSkip() {
  const char* v = std::getenv("TELLORA_ALLOW_SKIP");
  return v && std::string(v) == "1";
}

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child: own process group, die with the test, output to out_fd and
// errors to err_fd.
[[noreturn]] void Exec(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The originals are close-on-exec, but the copies dup2 makes are not, so only the standard
  // descriptors stay open in the new program.
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, STDIN_FILENO);
  auto args = Argv(argv);
  execvp(args[0], args.data());
  // Reached only when execvp fails; 127 is also what a shell reports for a command it cannot find.
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  _exit(127);
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::~Process() {
  // A negative status_ means the child has not been reaped yet.
  if (pid_ > 0 && status_ < 0) {
    Signal(SIGKILL);
    Wait();
  }
}

// The source is left with pid -1, so its destructor does not kill the child that moved here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, -1);
  }
  return *this;
}

base::Result<Process> Process::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::NewError("open " + log_path + " failed"));
  pid_t pid = fork();
  if (pid == 0) Exec(argv, fd, fd);
  close(fd);
  if (pid < 0) return base::Fail(base::NewError("fork failed"));
  setpgid(pid, pid);  // also from here: no race with a signal sent right away
  Process p;
  p.pid_ = pid;
  return p;
}

// Also reaps a child that has exited and keeps its raw status, since waitpid can deliver that only
// once; Wait later uses the stored value.
bool Process::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

void Process::Signal(int sig) const {
  // The negative pid addresses the group. Once the child is reaped nothing is sent, because its
  // pid may by then belong to another process.
  if (pid_ > 0 && status_ < 0) kill(-pid_, sig);
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  if (status_ < 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return ExitCode(status_);
}

int Process::Stop(base::Duration grace) {
  // Covers a child that has already exited, whose code is returned, and an object with no child,
  // which gives -1.
  if (!Running()) return Wait();
  Signal(SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (Running()) Signal(SIGKILL);
  return Wait();
}

namespace {

// Runs argv to its end (killed after timeout), its standard output read into
// out and its standard error into err; with err null both go to out through
// one pipe, in the order they were written.
int Collect(const std::vector<std::string>& argv, base::Duration timeout, std::string& out, std::string* err) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) Exec(argv, out_pipe[1], err ? err_pipe[1] : out_pipe[1]);
  // The parent must drop its write ends, or the reads below would never see the end of the pipes.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto until = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err ? err_pipe[0] : -1, POLLIN, 0}};
  std::string* into[2] = {&out, err};
  char buf[4096];
  // A pipe is read until its end; poll skips the ones with a negative fd.
  while (pid > 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Once the time is used up poll is not called, as a negative timeout would make it wait
    // forever.
    const int ready = left.count() > 0 ? poll(fds, 2, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      kill(-pid, SIGKILL);  // timed out
      // The child may not have reached setpgid yet, in which case there is no group and the kill
      // above misses it.
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) continue;  // interrupted
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        // Only takes the pipe out of the polling; the descriptor itself is closed after the loop.
        fds[i].fd = -1;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return ExitCode(status);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, base::Duration timeout) {
  CommandResult result;
  result.exit_code = Collect(argv, timeout, result.output, nullptr);
  return result;
}

ApartResult RunCommandApart(const std::vector<std::string>& argv, base::Duration timeout) {
  ApartResult result;
  result.exit_code = Collect(argv, timeout, result.out, &result.err);
  return result;
}

}  // namespace testsupport
