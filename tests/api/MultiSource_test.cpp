#include "api/MultiSource.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>


#include "api/QV_Source.h"

#include <string>

namespace qv {

TEST(MultiSource, CopyToResultBufferCutsAt1023) {
  for (auto [length, kept] : {std::pair{0, 0}, {1023, 1023}, {1024, 1023}, {2000, 1023}}) {
    const std::string text(static_cast<size_t>(length), 'x');
    const char* out = CopyToResultBuffer(text);
    EXPECT_EQ(std::string(out).size(), static_cast<size_t>(kept)) << length;
  }
}

TEST(MultiSource, SourceIdsAreChecked) {
  const int count = SourceCount();
  ASSERT_GE(count, 1);  // source 0 exists from load on
  EXPECT_NE(GetSource(0), nullptr);
  EXPECT_EQ(GetSource(-1), nullptr);
  EXPECT_EQ(GetSource(count), nullptr);
  EXPECT_EQ(CreateMultiSource(), count);
  EXPECT_NE(GetSource(count), nullptr);
  EXPECT_EQ(SourceIdNotFoundText(-1), "Source-ID -1 not found");
}

TEST(MultiSource, OptionsReachExistingAndLaterSources) {
  Multi_Option(0);
  EXPECT_FALSE(GetSource(0)->RawDataAllowed());
  Multi_Option(4711);
  Multi_Option(28697);
  EXPECT_TRUE(GetSource(0)->RawDataAllowed());
  EXPECT_TRUE(GetSource(0)->Opt7019());
  TSourceItem* later = GetSource(CreateMultiSource());
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(later->RawDataAllowed());
  EXPECT_TRUE(later->Opt7019());
}

// With the logger list full a new source used to go on with loggers -1, 0 and 1: its stream
// log was source 0's main log, which it then switched and closed. Runs in a child process,
// whose list nothing else needs afterwards.
TEST(MultiSource, CreateMultiSourceRefusesWhenNoLoggersAreLeft) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    // Two numbers left: a source needs three in a row and must not take the two.
    int n = -1;
    while ((n = AddLogger()) >= 0 && n < MaxLoggers - 3) {
    }
    const int count = SourceCount();
    if (CreateMultiSource() != -1) failures |= 1;
    if (SourceCount() != count) failures |= 2;
    if (AddLogger() != MaxLoggers - 2) failures |= 4;
    // Full: the same refusal, and source 0 keeps its own loggers.
    while (AddLogger() >= 0) {
    }
    if (CreateMultiSource() != -1 || SourceCount() != count) failures |= 8;
    if (GetSource(0)->MainLogger() != 0 || GetSource(0)->StreamLogger() != 1) failures |= 16;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 made a source, 2 list grew, 4 took free numbers, 8 made one when full, 16 source 0";
}

}  // namespace qv
