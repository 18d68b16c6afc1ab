// Running an external program and reading what it prints, line by line. No shell is
// involved: the program is named by an absolute path and gets its arguments as a vector, so
// no argument can change what runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct TProcessOptions {
  // After this the child (and everything it started in its process group) is killed.
  uint32_t TimeoutMs = 5000;
  // Output beyond this is not read: the child is killed and the lines read so far are kept.
  size_t MaxOutputBytes = 256 * 1024;
};

struct TProcessResult {
  bool Started = false;     // false: the program could not be started (StartErrno tells why)
  int StartErrno = 0;
  bool TimedOut = false;    // killed because it ran past the time-out
  bool OutputCapped = false;  // killed because it printed more than the cap
  bool Exited = false;      // ended on its own with ExitCode
  int ExitCode = -1;
  int Signal = 0;           // the signal that ended it, when it did not exit
  std::vector<std::string> Lines;  // standard output, split at LF, CR LF endings removed

  // Ran to its own end without being killed (its exit code may still be non-zero).
  bool Completed() const { return Started && !TimedOut && !OutputCapped; }
};

// Runs `path` (absolute) with `args` (argv[1..]). Standard input is /dev/null, standard error
// goes to /dev/null, standard output is read; no other descriptor of this process is
// inherited. The environment is a fixed minimal one (C locale), so that the output does not
// depend on the caller's settings. Never throws for failures of the child; the child is
// always reaped before this returns.
TProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                          const TProcessOptions& options = {});

// True when `path` names an existing regular file that this process may execute.
bool IsExecutableFile(const std::string& path);

// The value of an environment variable; false when it is not set.
bool PlatformGetEnv(const char* name, std::string& value);

// Has `handler` run in the child of every later fork() of this process, in its one thread,
// before fork() returns there; the registration goes when this library is unloaded. False when
// it could not be registered.
bool PlatformOnForkChild(void (*handler)());

}  // namespace qv
