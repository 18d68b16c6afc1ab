/*
 * Tests the fill-level and statistics counters. A fill level tracks the current value, the highest
 * since it was last zero, and a timed peak that an overflow clears. The statistics object bundles
 * two such levels with byte and resync counters; Reset clears them all and stamps a new start
 * time.
 */
#include <gtest/gtest.h>

#include "core/QV_CommonTypes.h"

namespace qv {
namespace {

TEST(TQV_FillLevel, PeakHoldsWhileMaxSinceEmptyFollowsTheLastRun) {
  TQV_FillLevel level;
  level.SetLevel(10, 1.5);
  EXPECT_TRUE(level.Changed);
  level.Changed = false;
  // Dropping to zero restarts MaxSinceEmpty, and neither that nor a level below the peak raises
  // Changed.
  level.SetLevel(0, 2.0);
  level.SetLevel(5, 3.0);
  EXPECT_EQ(level.Current, 5u);
  EXPECT_EQ(level.MaxSinceEmpty, 5u);
  EXPECT_EQ(level.Peak, 10u);
  EXPECT_EQ(level.PeakTime, 1.5);
  EXPECT_FALSE(level.Changed);
  level.SetLevel(12, 4.0);  // a new peak
  EXPECT_EQ(level.Peak, 12u);
  EXPECT_EQ(level.PeakTime, 4.0);
  EXPECT_TRUE(level.Changed);
}

TEST(TQV_FillLevel, OverflowRestartsThePeak) {
  TQV_FillLevel level;
  level.SetLevel(10, 1.0);
  level.Changed = false;
  level.AddOverflow(2.0);
  level.AddOverflow(3.0);
  EXPECT_EQ(level.OverflowCount, 2);
  EXPECT_EQ(level.LastOverflowTime, 3.0);
  EXPECT_EQ(level.Peak, 0u);
  EXPECT_EQ(level.PeakTime, 0.0);
  EXPECT_TRUE(level.Changed);
  // After an overflow has cleared the peak, the same level of 10 counts as a new peak.
  level.SetLevel(10, 4.0);  // the level from before the overflow counts as a new peak
  EXPECT_EQ(level.Peak, 10u);
  EXPECT_EQ(level.PeakTime, 4.0);
  level.Clear();
  EXPECT_EQ(level.OverflowCount, 0);
  EXPECT_EQ(level.MaxSinceEmpty, 0u);
}

TEST(TQV_Statistics, RunningSinceKeepsTheFirstStampUntilReset) {
  TQV_Statistics stats;
  EXPECT_EQ(stats.RunningSinceMs, -1);
  stats.SetRunningSince(100);
  // SetRunningSince keeps the first stamp, 100, and ignores later ones until Reset puts it back to
  // -1.
  stats.SetRunningSince(200);
  EXPECT_EQ(stats.RunningSinceMs, 100);
  stats.AddBytes(64);
  stats.AddBytes(36);
  stats.AddReSync(5.0);
  stats.ReceiveLevel.SetLevel(7, 5.0);
  stats.TransmitLevel.AddOverflow(5.0);
  EXPECT_EQ(stats.TotalBytes, 100);
  EXPECT_EQ(stats.ReSyncCount, 1u);
  EXPECT_EQ(stats.LastReSyncTime, 5.0);

  stats.Reset(6.0);
  EXPECT_EQ(stats.RunningSinceMs, -1);
  EXPECT_EQ(stats.TotalBytes, 0);
  EXPECT_EQ(stats.ReSyncCount, 0u);
  EXPECT_EQ(stats.StartTime, 6.0);
  EXPECT_EQ(stats.ReceiveLevel.Peak, 0u);
  EXPECT_EQ(stats.TransmitLevel.OverflowCount, 0);
  stats.SetRunningSince(200);
  EXPECT_EQ(stats.RunningSinceMs, 200);
}

}  // namespace
}  // namespace qv
