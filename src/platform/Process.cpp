/*
 * Runs a helper program by absolute path through posix_spawn with a fixed environment, stdin and
 * stderr on /dev/null and stdout on a pipe, and reads that pipe under one deadline. Once reading
 * stops, whether at end of file, timeout or the output cap, the order is WaitEnded (no reap), then
 * KillGroup on the child's own process group, then Reap for the status. SplitLines turns the
 * captured text into lines.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

// A poll timeout from the deadline: 0 once it has passed, truncated to whole milliseconds and
// capped at 1000000 so a far deadline fits an int; e.g. 2.5 s left gives 2500.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Until Reap runs, the child stays a zombie that keeps its pid and group id, so neither kill can
// reach an unrelated process; killing the pid itself covers a failed group kill.
void KillGroup(pid_t pid) {
  // The child leads its own process group, so helpers it started go too.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void Reap(pid_t pid, TProcessResult& r) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return;  // already reaped (SIGCHLD ignored by the application)
  if (WIFEXITED(status)) {
    r.Exited = true;
    r.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.Signal = WTERMSIG(status);
  }
}

// Waits until the child has ended, without reaping it, at most until the deadline.
// True when it ended (or can no longer be waited for).
bool WaitEnded(pid_t pid, Clock::time_point deadline) {
  // A pidfd turns readable when the process ends, so poll waits until exactly then or the
  // deadline, without reaping.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    TFd guard(pidfd);
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, RemainingMs(deadline));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) break;
    }
  }
  // No pidfd (old kernel or emulator): look every few milliseconds until the deadline.
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable for Reap, and WNOHANG makes this a check instead of a
    // block.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // Any error but EINTR means the child cannot be waited for, which counts as ended.
    if (rc < 0 && errno != EINTR) return true;
    if (rc == 0 && info.si_pid == pid) return true;
    if (RemainingMs(deadline) == 0) return false;
    timespec ts{0, 5 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
}

// One entry per newline-terminated line, minus a trailing carriage return; e.g. "a\r\nb\nc" gives
// "a", "b", plus "c" only when keepPartialLast, which RunProgram clears after a cut.
void SplitLines(const std::string& out, bool keepPartialLast, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) {
      if (keepPartialLast) {
        std::string line = out.substr(start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
      }
      break;
    }
    std::string line = out.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
}

class TSpawnSetup {
 public:
  TSpawnSetup() {
    FOk = ::posix_spawn_file_actions_init(&FActions) == 0;
    if (FOk) FAttrOk = ::posix_spawnattr_init(&FAttr) == 0;
  }
  ~TSpawnSetup() {
    if (FOk) ::posix_spawn_file_actions_destroy(&FActions);
    if (FAttrOk) ::posix_spawnattr_destroy(&FAttr);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  // adddup2 gives the child a stdout without close-on-exec even though the pipe end has it; the
  // returned value is 0 or the first failing call's error.
  int Prepare(int stdoutFd) {
    if (!FOk || !FAttrOk) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(&FActions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&FActions, stdoutFd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&FActions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the application opened without close-on-exec must not leak either.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&FActions, 3);
    if (rc != 0) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(
        &FAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&FAttr, 0);
    // An empty mask and default handling for every signal stop the child from inheriting what the
    // application blocked or ignored.
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&FAttr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&FAttr, &all);
    return rc;
  }
  posix_spawn_file_actions_t* Actions() { return &FActions; }
  posix_spawnattr_t* Attr() { return &FAttr; }

 private:
  bool FOk = false;
  bool FAttrOk = false;
  posix_spawn_file_actions_t FActions{};
  posix_spawnattr_t FAttr{};
};

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

TProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                          const TProcessOptions& options) {
  TProcessResult r;
  if (path.empty() || path[0] != '/') {
    r.StartErrno = EINVAL;
    return r;
  }
  // Checked before spawning: where the spawn cannot report a failed exec back (emulators run
  // it as a plain fork), a missing program would otherwise look like one that ran and failed.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    r.StartErrno = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    r.StartErrno = EACCES;
    return r;
  }
  int pipeFds[2];
  // Close-on-exec keeps the pipe out of processes spawned concurrently elsewhere, whose copy of
  // the write end would delay end of file here.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    r.StartErrno = errno;
    return r;
  }
  TFd readEnd(pipeFds[0]);
  TFd writeEnd(pipeFds[1]);

  TSpawnSetup setup;
  if (int rc = setup.Prepare(writeEnd.Get()); rc != 0) {
    r.StartErrno = rc;
    return r;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A fixed environment: none of the application's variables reach the helper, and LC_ALL=C keeps
  // its messages in the C locale's wording.
  char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char envLang[] = "LC_ALL=C";
  char* envp[] = {envPath, envLang, nullptr};

  // One deadline covers both reading and waiting for the end; with TimeoutMs 0 it has passed
  // already, so each poll only checks without waiting.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.TimeoutMs);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), envp);
  // The parent's copy must close at once, or the pipe would keep a writer after the child exits
  // and read would never see end of file.
  writeEnd.Reset();
  if (rc != 0) {
    r.StartErrno = rc;
    return r;
  }
  r.Started = true;

  std::string out;
  char buf[4096];
  bool eof = false;
  while (!eof) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    int prc = ::poll(&p, 1, RemainingMs(deadline));
    if (prc < 0) {
      if (errno == EINTR) continue;
      r.TimedOut = true;  // cannot wait any more: treat as not finished
      break;
    }
    if (prc == 0) {
      r.TimedOut = true;
      break;
    }
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      eof = true;
    } else if (n == 0) {
      eof = true;
    } else {
      // out never grows past MaxOutputBytes, so room cannot wrap; e.g. a cap of 10000 with 9000
      // held and 4096 read keeps 1000 and stops.
      size_t room = options.MaxOutputBytes - out.size();
      if (static_cast<size_t>(n) > room) {
        out.append(buf, room);
        r.OutputCapped = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // The child is waited for only after end of file; after a timeout or the cap it is killed at
  // once. End of file can come before exit, when the child closes stdout and keeps running.
  if (eof && !WaitEnded(pid, deadline)) r.TimedOut = true;
  KillGroup(pid);  // after a normal end this only removes helpers left behind
  Reap(pid, r);
  // A killed child's status says nothing about the program, so an exit that Reap recorded is
  // discarded.
  if (r.TimedOut || r.OutputCapped) {
    r.Exited = false;
    r.ExitCode = -1;
  }
  SplitLines(out, !r.OutputCapped, r.Lines);
  return r;
}

bool PlatformGetEnv(const char* name, std::string& value) {
  const char* v = ::getenv(name);
  if (!v) return false;
  value = v;
  return true;
}

// The handler runs in the child after each fork; the prepare and parent handlers stay empty.
bool PlatformOnForkChild(void (*handler)()) { return ::pthread_atfork(nullptr, nullptr, handler) == 0; }

}  // namespace qv
