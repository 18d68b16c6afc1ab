/*
 * Tests settings saved to and loaded from a file: reads with defaults, names matched without
 * regard to case, conversions that are refused, and saves killed part-way through. Reading a
 * missing name stores its default, so a later Save writes it. Writing a value a name already holds
 * leaves the lines alone. The last test runs a save in a child process with KillAtStep as the
 * file-step hook, killing it one step later each time.
 */
#include "tcp_service/App_Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/CommonUtils.h"
#include "platform/FileSystem.h"

namespace qv {
namespace {

using test::ReadFile;
using test::TTempDir;

TEST(AppSettings, ReadsAddDefaultsAndWritesChangeOnlyWhatDiffers) {
  TTempDir dir;
  TAppSettings s;
  s.SaveAs(dir.File("a.ini"));
  EXPECT_TRUE(s.LastSaveOk());
  EXPECT_EQ(ReadFile(dir.File("a.ini")), "AutoSaveSettings=False\nINI_Version=0\n");

  EXPECT_EQ(s.ReadString("Name", "dflt"), "dflt");
  EXPECT_EQ(s.ReadInteger("Count", -3), -3);
  EXPECT_TRUE(s.ReadBool("Flag", true));
  s.WriteString("Empty", "");  // an empty value for a missing name writes nothing
  s.Save();
  // Each read of a missing name appended its default, in the order read; the empty write added no
  // line.
  EXPECT_EQ(ReadFile(dir.File("a.ini")), "AutoSaveSettings=False\nINI_Version=0\nName=dflt\nCount=-3\nFlag=True\n");

  s.WriteString("name", "x");  // names without regard to case
  s.WriteInteger("COUNT", 12);
  const auto lines = s.Lines();
  // Same value under another case: Lines must not change.
  s.WriteString("Name", "x");
  EXPECT_EQ(s.Lines(), lines);
  EXPECT_EQ(s.ReadString("NAME", ""), "x");
  EXPECT_EQ(s.ReadInteger("count", 0), 12);
}

TEST(AppSettings, LoadingAndConversions) {
  TTempDir dir;
  TAppSettings s;
  // Loading a missing file creates it empty; the object counts as a new file, not a loaded one.
  s.LoadFromFile(dir.File("missing.ini"));
  EXPECT_TRUE(PlatformFileExists(dir.File("missing.ini")));
  EXPECT_EQ(ReadFile(dir.File("missing.ini")), "");
  EXPECT_FALSE(s.Loaded());
  EXPECT_TRUE(s.NewFile());
  EXPECT_TRUE(s.Lines().empty());

  {
    std::FILE* f = std::fopen(dir.File("b.ini").c_str(), "w");
    std::fputs("Flag=true\r\nOn=True\nNum=abc\nBig=3000000000\nText=a=b\n", f);
    std::fclose(f);
  }
  s.LoadFromFile(dir.File("b.ini"));
  EXPECT_TRUE(s.Loaded());
  EXPECT_FALSE(s.ReadBool("Flag", true));  // only "True" is true
  EXPECT_TRUE(s.ReadBool("On", false));
  EXPECT_THROW(s.ReadInteger("Num", 0), EConvertError);
  // 3000000000 lies beyond the range of a 32-bit int, so it is refused rather than wrapped.
  EXPECT_THROW(s.ReadInteger("Big", 0), EConvertError);
  // Only the first '=' separates name from value.
  EXPECT_EQ(s.ReadString("Text", ""), "a=b");

  s.LoadFromFile(dir.File("no/such/dir/c.ini"));
  EXPECT_NE(s.LastError(), 0);
  EXPECT_FALSE(s.Loaded());
}

// The step at which the child is ended, and how many bytes of that write go out first.
std::atomic<int> GKillStep{0};
std::atomic<int> GStepsSeen{0};
// Counts every file step; at step GKillStep it first writes half of a write's bytes (when more
// than one), then kills the process, leaving a torn write behind.
bool KillAtStep(TFileStep step, int fd, const void* data, size_t size) {
  if (++GStepsSeen == GKillStep) {
    if (step == TFileStep::Write && size > 1) (void)!::write(fd, data, size / 2);
    ::kill(::getpid(), SIGKILL);
  }
  return true;
}

TEST(AppSettings, KilledSaveLeavesOldOrNewFileWhole) {
  TTempDir dir;
  const std::string name = dir.File("s.ini");
  TAppSettings old;
  old.WriteString("Key", "old");
  old.SaveAs(name);
  const std::string oldText = ReadFile(name);
  std::string newText;
  // Each pass kills the child one step later; the first child to finish means every earlier step
  // was tried.
  for (int step = 1;; ++step) {
    const int rc = test::RunInChild([&] {
      GKillStep = step;
      SetFileStepHook(&KillAtStep);
      TAppSettings s;
      s.WriteString("Key", std::string(500, 'n'));
      s.SaveAs(name);
      return s.LastSaveOk() ? 0 : 1;
    });
    const std::string text = ReadFile(name);
    if (rc == 0) {
      newText = text;
      break;
    }
    // Any other result than a kill by SIGKILL, or more than ten steps, stops the test.
    ASSERT_EQ(rc, 128 + SIGKILL) << step;
    EXPECT_EQ(text, oldText) << "killed at step " << step;
    ASSERT_LT(step, 10);
  }
  EXPECT_NE(newText.find(std::string(500, 'n')), std::string::npos);
}

}  // namespace
}  // namespace qv
