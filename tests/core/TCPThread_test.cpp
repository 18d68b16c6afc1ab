/*
 * Exercises the worker-thread unit by creating workers around job callbacks, waiting on them, and
 * checking their result flags and the lines they log. LoggedTexts reduces a log file to comparable
 * texts, so each expected sequence is Created, Execute, the outcome lines, then Execute END. The
 * other tests block a job on a promise. One checks that WaitFor reports a running job. The other
 * checks that FinalizeTCPThreadUnit waits for every worker still running, including one started
 * while it runs, and that Create works again afterwards.
 */
#include "core/TCPThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/LogUnit.h"
#include "TestSupport.h"
#include "core/PrivateMount.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The texts (from column 30) of the lines in a log file after its opening lines.
std::vector<std::string> LoggedTexts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> texts;
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first two lines (n is 0 and 1) are skipped, as are lines with nothing past column 30.
    if (n < 2 || line.size() <= 30) continue;
    std::string text = line.substr(30);
    // The address after the prefix differs from run to run, so only the prefix is compared.
    if (text.rfind("ExceptAdr: ", 0) == 0) text = "ExceptAdr: ";
    // The closing line has a varying tail and is dropped entirely.
    if (text.rfind("Log file closed, ", 0) == 0) continue;
    texts.push_back(text);
  }
  return texts;
}

TEST(TCPThread, JobOutcomesAndTheirLines) {
  // A null job counts as a failure, like a job that returns false. A thrown exception adds an
  // EXCEP line naming the type and message, plus an ExceptAdr line.
  const struct {
    const char* name;
    std::function<bool()> job;
    bool succeeded;
    std::vector<std::string> lines;
  } cases[] = {
      {"Ok", [] { return true; }, true, {"TTCPThreadOk.Execute -> ok"}},
      {"False", [] { return false; }, false, {"ERROR: TTCPThreadFalse.Execute failed"}},
      {"Throws",
       []() -> bool { throw std::runtime_error("no route"); },
       false,
       {"ERROR: TTCPThreadThrows.Execute failed", "EXCEP: std::runtime_error no route", "ExceptAdr: "}},
      {"ThrowsInt", []() -> bool { throw 7; }, false, {"ERROR: TTCPThreadThrowsInt.Execute failed", "EXCEP: int ", "ExceptAdr: "}},
      {"NoJob", nullptr, false, {"ERROR: TTCPThreadNoJob.Execute failed"}},
  };
  const std::string dir = test::MakeTempDir();
  for (const auto& c : cases) {
    // Each case gets its own logger and file, so one job's lines never mix into another case's
    // expectation.
    const int logger = AddLogger();
    const std::string file = dir + "/" + c.name + ".txt";
    SetLogFileName(logger, file, false);
    // The worker's name is "TTCPThread" plus the given name. The job starts with no further call,
    // since WaitFor follows directly.
    auto worker = TTCPThread::Create(logger, c.job, c.name);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->Name(), std::string("TTCPThread") + c.name);
    ASSERT_TRUE(worker->WaitFor(60000));
    EXPECT_TRUE(worker->Finished());
    EXPECT_EQ(worker->Succeeded(), c.succeeded) << c.name;
    // An empty name ends logging to the file before it is read; its closing line is filtered out
    // by LoggedTexts.
    SetLogFileName(logger, "", false);
    const std::string prefix = std::string("TTCPThread") + c.name;
    std::vector<std::string> expected = {prefix + ".Created", prefix + ".Execute"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back(prefix + ".Execute END");
    EXPECT_EQ(LoggedTexts(file), expected) << c.name;
  }
  fs::remove_all(dir);
}

TEST(TCPThread, CreatorCanWaitForARunningJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The job blocks on the shared future until the test releases it, so the WaitFor(0) below must
  // see it still running.
  auto worker = TTCPThread::Create(-1, [released] {
    released.wait();
    return true;
  }, "Wait");
  ASSERT_NE(worker, nullptr);
  // A zero timeout returns at once, with false while the job runs.
  EXPECT_FALSE(worker->WaitFor(0));
  EXPECT_FALSE(worker->Finished());
  release.set_value();
  EXPECT_TRUE(worker->WaitFor(60000));
  EXPECT_TRUE(worker->Succeeded());
}

TEST(TCPThread, FinalizationJoinsWorkersStillRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> jobDone{false};
  std::atomic<int> nestedRuns{0};
  // The creator drops its reference at once; nothing may outlive the finalisation.
  TTCPThread::Create(-1, [released, &jobDone, &nestedRuns] {
    released.wait();
    // A worker started while the unit is finalised is waited for as well.
    TTCPThread::Create(-1, [&nestedRuns] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++nestedRuns;
      return true;
    }, "Nested");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jobDone = true;
    return true;
  }, "Slow");
  std::atomic<bool> finalized{false};
  // Finalisation runs on its own thread because it blocks until the job, which is released only
  // afterwards, has finished.
  std::thread finalizer([&] {
    FinalizeTCPThreadUnit();
    finalized = true;
  });
  // Whether the job is released before or after finalisation starts, the join below expects both
  // it and its nested worker to be done.
  release.set_value();
  finalizer.join();
  EXPECT_TRUE(jobDone);
  // One nested run shows that the worker created by the job ran to its end before
  // FinalizeTCPThreadUnit returned.
  EXPECT_EQ(nestedRuns, 1);
  // The unit works again after a finalisation (the library loaded anew).
  auto worker = TTCPThread::Create(-1, [] { return true; }, "Again");
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->WaitFor(60000));
  // Finalising again leaves the unit with no running workers for later tests.
  FinalizeTCPThreadUnit();
}

}  // namespace
}  // namespace qv
