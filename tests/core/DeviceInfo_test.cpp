/*
 * Checks the event object's one-shot signalling, the device record's text and MAC rendering, and
 * the list that keys device records by serial number, including use from two threads at once.
 * TQV_Event acts as an auto-reset flag: a successful wait clears it, and repeated sets before a
 * wait count as one signal. TQV_DeviceInfo starts with every field unknown and recomputes its MAC
 * text from peer type, both firmware versions and serial number whenever any of them is set.
 * TQV_DeviceInfoList takes ownership of the records it accepts and tells each one its index in the
 * list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/QV_CommonTypes.h"

namespace qv {
namespace {

TEST(TQV_Event, AWaitConsumesTheSignal) {
  TQV_Event event;
  // WaitFor(0) polls without blocking, so a timeout here shows the event is created unsignalled.
  EXPECT_EQ(event.WaitFor(0), wrTimeout);  // starts not set
  event.SetEvent();
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(200), wrSignaled);
  EXPECT_EQ(event.WaitFor(5), wrTimeout);  // two sets are one signal
  event.SetEvent();
  // ResetEvent clears a pending set, so the next poll times out even though SetEvent came later
  // than the last wait.
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(TQV_Event, ASetFromAnotherThreadWakesTheWaiter) {
  TQV_Event event;
  // ready lets the main thread know the waiter is running before it sets event, so the set lands
  // just before or during the wait.
  TQV_Event ready;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    ready.SetEvent();
    // The long timeout only bounds a hang; a passing run returns as soon as the set arrives.
    result = event.WaitFor(60000);
  });
  ASSERT_EQ(ready.WaitFor(60000), wrSignaled);
  event.SetEvent();  // before or during the wait: either way the waiter sees it
  waiter.join();
  EXPECT_EQ(result.load(), wrSignaled);
  // The waiter's successful wait consumed the signal, so nothing is left for a later poll.
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(TQV_DeviceInfo, NewRecordPrintsItsUnknowns) {
  TQV_DeviceInfo info;
  // The expected text fixes the field order; an untouched record prints all-ones for the serial,
  // unknown for the peer and for each of the four users in both sets, zero versions, NaN for the
  // start time and placeholders for the MAC.
  EXPECT_EQ(info.ToString(),
            "-1: #FFFFFFFF Peer=unknown IsGPL=False: User=unknown;unknown;unknown;unknown "
            "UserU2=unknown;unknown;unknown;unknown FirmwareVersion=0, U2=0 StartUTC=NaN HardFeature=00000000 "
            "IP= Mask= MAC=xx:xx:xx:xx:xx:xx");
}

TEST(TQV_DeviceInfo, FilledRecordPrintsEveryField) {
  TQV_DeviceInfo info;
  info.SetSerialNumber(0x1A2B);
  info.SetPeerType(TQV_PeerType::ESP);
  info.SetIsGPL(true);
  for (int i = 0; i < 4; ++i) info.SetUser(i, "u" + std::to_string(i));
  // Only the fourth U2 slot is set, so the first three stay unknown in the text.
  info.SetUserU2(3, "second");
  // Index 4 is past the four user slots: the call changes nothing and User(4) reads back empty.
  info.SetUser(4, "ignored");
  info.SetFirmwareVersion(131);
  info.SetFirmwareVersionU2(7);
  info.SetHardFeature(0xBEEF);
  info.SetIP("192.168.1.20");
  info.SetMask("255.255.255.0");
  // StartUTC is a day count with a fraction; the .25 of a day appears as 06:00:00 in the text.
  info.SetStartUTC(45356.25);
  // With an ESP peer at firmware 131 the MAC is serial-based: the low digits of 0x1A2B, A and 2B,
  // follow MacPrefix36.
  EXPECT_EQ(info.ToString(),
            "-1: #00001A2B Peer=ESP IsGPL=True: User=u0;u1;u2;u3 UserU2=unknown;unknown;unknown;second "
            "FirmwareVersion=131, U2=7 StartUTC=2024-03-05 06:00:00 HardFeature=0000BEEF IP=192.168.1.20 Mask=255.255.255.0 "
            "MAC=" + std::string(MacPrefix36) + "A:2B");
  EXPECT_EQ(info.User(4), "");
}

TEST(TQV_DeviceInfo, MacTextFollowsPeerFirmwareAndSerial) {
  struct Case {
    TQV_PeerType peer;
    int32_t firmware, firmwareU2, serial;
    std::string mac;
  };
  const std::string serialBased = MacPrefix36;
  const std::string early = std::string(MacPrefix24) + ":xx:xx:xx";
  // Serial-based MACs take the low 12 bits of the serial as one hex digit, a colon and two more,
  // so 0x12345 gives 3:45, and a serial of -1 leaves x:xx. ESP peers use that form from firmware
  // 130, taking the first version when it is nonzero and U2 otherwise; below that only the first
  // 24 bits are filled in. UYD and unknown peers get no MAC at all.
  const Case cases[] = {
      {TQV_PeerType::Coldfire, 0, 0, 0x12345, serialBased + "3:45"},
      {TQV_PeerType::Coldfire, 0, 0, -1, serialBased + "x:xx"},
      {TQV_PeerType::ESP, 129, 0, 0x12345, early},
      {TQV_PeerType::ESP, 130, 0, 0xABC, serialBased + "A:BC"},
      {TQV_PeerType::ESP, 0, 130, 0xABC, serialBased + "A:BC"},
      {TQV_PeerType::ESP, 129, 200, 0xABC, early},  // the first controller's version wins
      {TQV_PeerType::ESP, 0, 0, 0xABC, early},
      {TQV_PeerType::UYD, 200, 0, 0xABC, "xx:xx:xx:xx:xx:xx"},
      {TQV_PeerType::unknown, 200, 0, 0xABC, "xx:xx:xx:xx:xx:xx"},
  };
  for (const auto& c : cases) {
    TQV_DeviceInfo info;
    // Each setter recomputes, so the order of the calls must not matter.
    info.SetSerialNumber(c.serial);
    info.SetFirmwareVersion(c.firmware);
    info.SetFirmwareVersionU2(c.firmwareU2);
    info.SetPeerType(c.peer);
    // The peer name and both versions in the failure message identify which row failed.
    EXPECT_EQ(info.GetMACText(), c.mac) << GetPeerTypeName(c.peer) << " " << c.firmware << "/" << c.firmwareU2;
  }
}

TEST(TQV_DeviceInfoList, OneRecordPerSerialNumber) {
  TQV_DeviceInfoList list;
  // A null pointer and a record still holding the unset serial are both refused with -1.
  EXPECT_EQ(list.AddDeviceInfo(nullptr), -1);
  EXPECT_EQ(list.AddDeviceInfo(std::make_unique<TQV_DeviceInfo>()), -1);  // no serial number yet

  auto first = std::make_unique<TQV_DeviceInfo>();
  first->SetSerialNumber(100);
  TQV_DeviceInfo* firstPtr = first.get();
  auto other = std::make_unique<TQV_DeviceInfo>();
  other->SetSerialNumber(200);
  auto duplicate = std::make_unique<TQV_DeviceInfo>();
  duplicate->SetSerialNumber(100);

  EXPECT_EQ(list.AddDeviceInfo(std::move(first)), 0);
  EXPECT_EQ(list.AddDeviceInfo(std::move(other)), 1);
  // A duplicate serial returns the index of the record already held and is not added, so Count
  // stays 2.
  EXPECT_EQ(list.AddDeviceInfo(std::move(duplicate)), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.FindBySerialNumber(100), firstPtr);
  EXPECT_EQ(firstPtr->ListIndex(), 0);
  EXPECT_EQ(list.FindBySerialNumber(300), nullptr);
  // FindOrAdd hands back the existing record for a known serial, otherwise appends a new one at
  // the next index carrying that serial.
  EXPECT_EQ(list.FindOrAdd(100), firstPtr);
  TQV_DeviceInfo* added = list.FindOrAdd(300);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->ListIndex(), 2);
  EXPECT_EQ(added->SerialNumber(), 300);
  EXPECT_EQ(list.Get(2), added);
  // Get past the end returns null instead of failing.
  EXPECT_EQ(list.Get(3), nullptr);
  // -1 is the serial a new record prints, and FindOrAdd refuses it just as AddDeviceInfo refuses a
  // record without a serial.
  EXPECT_EQ(list.FindOrAdd(-1), nullptr);
}

// Two transport threads meet the same instruments at the same time: each serial number must
// end up with exactly one record, and both threads must be handed that record.
TEST(TQV_DeviceInfoList, FindOrAddFromTwoThreadsAtOnce) {
  constexpr int kSerials = 500;
  TQV_DeviceInfoList list;
  std::vector<TQV_DeviceInfo*> seen[2];
  TQV_Event go;
  auto run = [&](int t) {
    // Both threads block on go; the main thread's single set wakes one of them, which sets it
    // again for the other, because each successful wait consumes the signal.
    go.WaitFor(60000);
    go.SetEvent();  // pass the start on to the other thread
    for (int s = 0; s < kSerials; ++s) {
      TQV_DeviceInfo* info = list.FindOrAdd(1000 + s);
      info->SetIP("10.0.0." + std::to_string(t));  // records are written while others read them
      (void)info->ToString();
      seen[t].push_back(info);
    }
  };
  std::thread a(run, 0), b(run, 1);
  go.SetEvent();
  a.join();
  b.join();
  EXPECT_EQ(list.Count(), kSerials);
  for (int s = 0; s < kSerials; ++s) {
    // Both threads must have been handed the same pointer for each serial, so no second record was
    // made in a race.
    EXPECT_EQ(seen[0][s], seen[1][s]) << s;
    EXPECT_EQ(seen[0][s]->SerialNumber(), 1000 + s);
    // A record's ListIndex must lead back to that same record.
    EXPECT_EQ(list.Get(seen[0][s]->ListIndex()), seen[0][s]);
  }
}

TEST(TQV_DeviceInfoList, GlobalListLivesWhileTheLibraryIsLoaded) {
  // The test program runs with the library's load done.
  ASSERT_NE(DeviceInfoList(), nullptr);
}

}  // namespace
}  // namespace qv
