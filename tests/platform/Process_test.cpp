/*
 * Checks RunProgram, which starts a program by absolute path with an argument list and collects
 * its output as lines together with how it ended. The fixture writes small shell scripts into a
 * fresh temporary directory that is removed after each test. The tests cover line splitting and
 * exit codes, start failures, the timeout and output cap that kill the child, arguments passed
 * without a shell, and the child's input and inherited descriptors.
 */
#include "platform/Process.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = test::MakeTempDir("qv_process");
    ASSERT_FALSE(FDir.empty());
  }
  void TearDown() override { fs::remove_all(FDir); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = FDir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string FDir;
};

TEST_F(ProcessTest, ReadsLinesAndExitCode) {
  // A CR before LF is dropped, empty lines are kept, and a last line without a newline still
  // counts.
  auto r = RunProgram(Script("t", "printf 'one\\r\\ntwo\\n\\nlast'; exit 3"), {});
  ASSERT_TRUE(r.Started);
  EXPECT_TRUE(r.Completed());
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  auto missing = RunProgram(FDir + "/nothing-here", {});
  EXPECT_FALSE(missing.Started);
  EXPECT_EQ(missing.StartErrno, ENOENT);

  // Only absolute paths: a bare name is never looked up along a search path.
  auto bare = RunProgram("sh", {"-c", "echo hi"});
  EXPECT_FALSE(bare.Started);
  EXPECT_TRUE(bare.Lines.empty());

  std::string plain = FDir + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  // The file exists but lacks execute permission, so starting fails with EACCES.
  auto denied = RunProgram(plain, {});
  EXPECT_FALSE(denied.Started);
  EXPECT_EQ(denied.StartErrno, EACCES);
}

TEST_F(ProcessTest, ProgramThatNeverEndsIsKilledAndReaped) {
  std::string pidFile = FDir + "/pid";
  // The shell saves its PID before exec, so the same PID names the sleep that must be killed.
  auto r = RunProgram(Script("t", "echo started; echo $$ > " + pidFile + "; exec sleep 1000"), {},
                      {.TimeoutMs = 1500, .MaxOutputBytes = 4096});
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Completed());
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.Lines, std::vector<std::string>{"started"});
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, EndlessOutputIsCappedAndTheChildKilled) {
  // yes writes lines forever, so only the output cap can end it, long before the 20 s timeout.
  auto r = RunProgram(Script("t", "exec yes 0123456789"), {}, {.TimeoutMs = 20000, .MaxOutputBytes = 65536});
  EXPECT_TRUE(r.OutputCapped);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_FALSE(r.Completed());
  size_t total = 0;
  for (const auto& l : r.Lines) {
    EXPECT_EQ(l, "0123456789");  // a line cut by the cap is dropped, not returned half
    total += l.size() + 1;
  }
  // Counting each line's newline, the returned lines stay within the cap.
  EXPECT_LE(total, 65536u);
  EXPECT_GT(r.Lines.size(), 1000u);
}

TEST_F(ProcessTest, MegabyteOfOutputIsCapped) {
  // The single megabyte line is longer than the 4096-byte cap, so it is cut and dropped, and the
  // child is killed before "end" is printed.
  auto r = RunProgram(Script("t", "head -c 1048576 /dev/zero | tr '\\0' 'a'; echo; echo end"), {},
                      {.TimeoutMs = 20000, .MaxOutputBytes = 4096});
  EXPECT_TRUE(r.OutputCapped);
  EXPECT_TRUE(r.Lines.empty());
}

TEST_F(ProcessTest, ArgumentsArriveVerbatimAndNothingRunsThem) {
  const std::vector<std::string> args = {"a;touch x", "$(touch y)", "`touch z`", "", "two words"};
  auto r = RunProgram(Script("t", "echo $#; for a in \"$@\"; do echo \"[$a]\"; done"), args);
  ASSERT_TRUE(r.Completed());
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"5", "[a;touch x]", "[$(touch y)]", "[`touch z`]", "[]",
                                                "[two words]"}));
  for (const char* f : {"x", "y", "z"}) {
    // Neither the working directory nor the test directory may gain the files the arguments would
    // create if a shell ran them.
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(FDir + "/" + f)) << f;
  }
}

TEST_F(ProcessTest, ChildGetsNullInputAndNoInheritedDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 are already open, so the new one must be at least 3 to test inheritance.
  ASSERT_GE(leaky, 3);
  auto r = RunProgram(Script("t",
                             "if read line; then echo input; else echo no-input; fi\n"
                             "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo clean; fi"),
                      {std::to_string(leaky)});
  ::close(leaky);
  ASSERT_TRUE(r.Completed());
  // read fails on the child's empty input, and the descriptor number passed in names nothing open
  // in the child.
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"no-input", "clean"}));
}

}  // namespace
}  // namespace qv
