#include "api/ApiLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {
namespace {

// The unload's mark wakes the exports that wait for the API lock. One that names a source and
// holds nothing yet goes on at once as a late call (it would only find no source once its turn
// came, and hundreds of such turns hold the unload up); one of the library itself, or one that
// found its source without the lock (a fetch), waits for the lock as before. This thread holds
// the lock meanwhile, as the unload's sweep does. Each case takes the mark away again.
class ApiLockAtUnload : public ::testing::Test {
 protected:
  void TearDown() override { InitApiLock(); }  // clears the mark; the lock itself stays
};

TEST_F(ApiLockAtUnload, OnlyASourcesCallThatHoldsNothingStopsWaiting) {
  struct Case {
    const char* Name;
    bool NamesSource;
    bool FoundSource;
    bool GivesUp;
  };
  for (const Case& c : {Case{"a source's call", true, false, true}, Case{"a call of the library", false, false, false},
                        Case{"a fetch that found its source", true, true, false}}) {
    SCOPED_TRACE(c.Name);
    InitApiLock();
    std::mutex lock;
    std::condition_variable changed;
    bool counted = false, returned = false, late = false;
    EnterApiLock();
    std::thread caller([&] {
      const TExportCall call(c.NamesSource);
      if (c.FoundSource) NoteCallFoundSource();
      {
        std::lock_guard held(lock);
        counted = true;
      }
      changed.notify_all();
      EnterApiLock();
      const bool wasLate = InLateCall();
      LeaveApiLock();
      std::lock_guard held(lock);
      returned = true;
      late = wasLate;
      changed.notify_all();
    });
    {
      std::unique_lock held(lock);
      ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return counted; }));
    }
    BeginUnload();
    if (c.GivesUp) {
      std::unique_lock held(lock);
      EXPECT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return returned; }))
          << "still waiting for the lock this thread holds";
    }
    LeaveApiLock();
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(late, c.GivesUp);
    EXPECT_FALSE(InLateCall());
  }
}

}  // namespace
}  // namespace qv
