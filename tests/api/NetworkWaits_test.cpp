// The unload of the exported interface while exports wait for a TCP report server outside the
// API lock: it ends their waits and frees the sources only after they have returned.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/MultiSource.h"
#include "qv_multisource.h"
#include "rigs/SilentTcpServer.h"

namespace qv {
namespace {

// Runs in a child process: the unload takes the process-wide state that the other tests share.
// A freed source used by a returning call shows under AddressSanitizer as the child's abort.
// Not under ThreadSanitizer, which does not support threads started after a fork of a process
// that has threads.
TEST(NetworkWaits, TheUnloadEndsWaitingOpeningsAndFreesTheSourcesAfterThemNoTsan) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    {
      rig::TSilentServer server;
      const int32_t a = CreateMultiSource();
      const int32_t b = CreateMultiSource();
      std::string sourceText, logText;
      int32_t sourceResult = -1, logResult = -1;
      std::thread opening([&] {
        char buffer[1024] = {};
        ("TCP:" + server.Address()).copy(buffer, sizeof buffer - 1);
        sourceResult = Multi_OpenConnection(a, buffer, 0);
        sourceText = buffer;
      });
      std::thread logOpening([&] {
        char buffer[1024] = {};
        server.Address().copy(buffer, sizeof buffer - 1);
        logResult = Multi_OpenTcpLog(b, buffer, "PHASELOG");
        logText = buffer;
      });
      if (server.WaitRequest(2) == "<none>") failures |= 1;
      FinalizeMultiSource();
      opening.join();
      logOpening.join();
      if (sourceResult != 0 || sourceText.find("aborted") == std::string::npos) failures |= 2;
      if (logResult != 0 || logText.find("aborted") == std::string::npos) failures |= 4;
      if (failures) ::fprintf(stderr, "source: %d %s\nlog: %d %s\n", sourceResult, sourceText.c_str(), logResult,
                              logText.c_str());
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv
