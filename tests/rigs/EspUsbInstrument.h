// An ESP instrument on the USB test bed: four user slots on one bulk stream. A login
// 0xBE (+ user - 1) takes a slot and is answered by the buffer-cleared status and the version
// message of that user, or by the too-many-users status; logged-in users receive a measurement
// every interval (a phase whose whole part is user × 1000 + a count of that user's records). The instrument
// follows user switches 0x85 0x27+n, stops 0x85 0x60, the hardware-feature read and interval
// and mode commands (which change the record type, and so the header word). Unplugged, it
// goes on measuring into its buffer; replugged it sends nothing until a login or the
// repeat-address command 0x04 0x73 + address, which sends the buffer again from that address.
// The reset 0x85 0x50 frees every slot. The tools context 0x85 0x10 (left with 0x85 0x11)
// holds the measurements; tools commands 0x85 0x38..0x3E and the flash read 0x85 0x40 +
// address + count are answered with tools replies ('q') of the current user.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/LanEmulator.h"
#include "rigs/UsbInstrumentLoop.h"
#include "rigs/UsbTestBed.h"

namespace qv::test {

class TEspUsbInstrument : public TUsbInstrumentLoop<TEspUsbInstrument> {
 public:
  explicit TEspUsbInstrument(int intervalMs = 10) : FInterval(intervalMs) {}
  ~TEspUsbInstrument() override { Stop(); }

  // ----- faults ------------------------------------------------------------------------------
  void SetOutNeverCompletes(bool on) { FOutHangs = on; }
  void SetShortWrites(bool on) { FShortWrites = on; }
  void SetSilent(bool on) { FSilent = on; }
  // Takes commands but answers none (and sends nothing).
  void SetMute(bool on) { FMute = on; }
  // Measurements go on in the tools context too.
  void SetStreamInTools(bool on) { FStreamInTools = on; }
  // The text of the version message a login is answered with.
  void SetVersion(const std::string& text) {
    std::lock_guard lock(FLock);
    FVersion = text;
  }


  // ----- what the instrument saw -------------------------------------------------------------
  // The tools reply to tools command 0x85 c.
  static std::string ToolsAnswer(uint8_t c) { return "TOOLS" + std::to_string(c); }
  // The instrument's flash from 0x7F000 on, as far as a read reaches (0x80 bytes).
  static std::string FlashData() {
    std::string s;
    for (int i = 0; i < 0x80; ++i) s.push_back(static_cast<char>(0xA0 - i));
    return s;
  }

  int OnOut(const std::string& bytes) override {
    if (FOutHangs) return -1;
    if (bytes.empty()) return 0;
    const std::string cmd = bytes.substr(1, static_cast<uint8_t>(bytes[0]));
    {
      std::lock_guard lock(FLock);
      FCommands.push_back(cmd);
      FServed.push_back(FCurrent);
      std::vector<std::string> transfers;
      if (!FMute) Obey(cmd, transfers);
      for (auto& t : transfers) Post(std::move(t));
    }
    FWake.notify_all();
    Flush();
    return FShortWrites ? static_cast<int>(bytes.size()) - 1 : static_cast<int>(bytes.size());
  }

 private:
  friend class TUsbInstrumentLoop<TEspUsbInstrument>;
  struct TSlot {
    bool Taken = false;
    uint8_t Type = 0x00;  // measurement record type: mode in the high, interval in the low nibble
    uint32_t Count = 0;
    uint32_t Fpga = 0;  // the record's FPGA time: moves on by the interval, wraps at 20000
  };
  static uint32_t IntervalOf(uint8_t type) {
    static const uint32_t table[14] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    return (type & 0x0F) < 14 ? table[type & 0x0F] : 1;
  }

  // Under FLock: one record at the next buffer pointer.
  std::string Emit(uint8_t type, uint16_t code, const std::string& values, int user) {
    const std::string r = rig::EspRecord(type, code, values, FPtr, user);
    FHistory.emplace_back(FPtr, r);
    if (FHistory.size() > 50000) FHistory.pop_front();
    FPtr = (FPtr + 4 + 2 * static_cast<uint32_t>(values.size() / 8)) & 0x3FFFF;
    return r;
  }

  void Obey(const std::string& cmd, std::vector<std::string>& out) {
    const uint8_t c0 = static_cast<uint8_t>(cmd[0]);
    const uint8_t c1 = cmd.size() > 1 ? static_cast<uint8_t>(cmd[1]) : 0;
    if (c0 == 0x04 && c1 == 0x73 && cmd.size() == 6) {
      const uint32_t address = (uint32_t{static_cast<uint8_t>(cmd[2])} << 24) |
                               (uint32_t{static_cast<uint8_t>(cmd[3])} << 16) |
                               (uint32_t{static_cast<uint8_t>(cmd[4])} << 8) | static_cast<uint8_t>(cmd[5]);
      auto at = std::find_if(FHistory.begin(), FHistory.end(), [&](const auto& h) { return h.first == address; });
      std::string again;
      for (; at != FHistory.end(); ++at) again += at->second;
      if (!again.empty()) out.push_back(std::move(again));
      FHold = false;
      return;
    }
    if (c0 == 0x85 && c1 == 0x50) {
      for (auto& slot : FSlots) slot.Taken = false;
      FHold = false;
      return;
    }
    if (c0 == 0xBE) {
      FHold = false;
      int user = 0;
      if (cmd.size() >= 2) {
        user = c1 + 1;
        if (user > 4 || FSlots[user - 1].Taken) user = 0;
      } else {
        for (int u = 1; u <= 4 && !user; ++u)
          if (!FSlots[u - 1].Taken) user = u;
      }
      if (!user) {
        out.push_back(Emit('s', 0xFE, "", 1));
        return;
      }
      FSlots[user - 1] = TSlot{};
      FSlots[user - 1].Taken = true;
      FCurrent = user;
      out.push_back(Emit('s', 0xFF, "", user));
      out.push_back(Emit('p', 0x7001, rig::EspPayload(FVersion), user));
      return;
    }
    if (c0 == 0x85 && c1 >= 0x28 && c1 <= 0x2B) {
      FCurrent = c1 - 0x27;
      return;
    }
    if (c0 == 0x85 && c1 == 0x60) {
      if (FCurrent >= 1) FSlots[FCurrent - 1].Taken = false;
      return;
    }
    if (c0 == 0x85 && (c1 == 0x10 || c1 == 0x11)) {
      FTools = c1 == 0x10;
      return;
    }
    if (c0 == 0x85 && c1 >= 0x38 && c1 <= 0x3E) {
      out.push_back(Emit('q', 0, rig::EspPayload(ToolsAnswer(c1)), FCurrent ? FCurrent : 1));
      return;
    }
    if (c0 == 0x85 && c1 == 0x40 && cmd.size() == 7) {
      const size_t count = std::min<size_t>(static_cast<uint8_t>(cmd[6]), 0x80);
      out.push_back(Emit('q', 0, rig::EspPayload(FlashData().substr(0, count)), FCurrent ? FCurrent : 1));
      return;
    }
    if (cmd == std::string("\x85\x45\x69\x05", 4)) {
      out.push_back(Emit('x', 0x0569, rig::EspPayload(std::string("\x01\x20\x00\x00", 4)), FCurrent ? FCurrent : 1));
      return;
    }
    if (FCurrent >= 1 && cmd.size() == 1) {
      TSlot& s = FSlots[FCurrent - 1];
      const uint8_t c = c0 & 0x7F;
      if (c >= 0x20 && c <= 0x2F) {
        s.Type = static_cast<uint8_t>((s.Type & 0xF0) | (c & 0x0F));
        s.Fpga = 0;
      }
      if (c >= 0x40 && c <= 0x46) s.Type = static_cast<uint8_t>(((c & 0x0F) << 4) | (s.Type & 0x0F));
    }
  }

  void Run() {
    std::unique_lock lock(FLock);
    while (WaitInterval(lock, FInterval)) {
      if (FSilent || (FTools && !FStreamInTools)) continue;
      std::string batch;
      for (int u = 1; u <= 4; ++u) {
        TSlot& s = FSlots[u - 1];
        if (!s.Taken) continue;
        batch += Emit(s.Type, static_cast<uint16_t>(s.Fpga),
                      rig::EspDoubles({static_cast<double>(u * 1000 + static_cast<int>(s.Count++))}), u);
        s.Fpga = (s.Fpga + IntervalOf(s.Type)) % 20000;
      }
      FWake.notify_all();  // for WaitFor on the counts
      if (batch.empty() || FHold) continue;
      Post(std::move(batch));
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  const int FInterval;
  std::atomic<bool> FOutHangs{false};
  std::atomic<bool> FShortWrites{false};
  std::atomic<bool> FSilent{false};
  std::atomic<bool> FMute{false};
  std::atomic<bool> FStreamInTools{false};
  TSlot FSlots[4];                     // FLock
  int FCurrent = 0;                    // FLock
  uint32_t FPtr = 0x100;               // FLock
  std::deque<std::pair<uint32_t, std::string>> FHistory;  // FLock: every record by its address
  bool FTools = false;                                   // FLock: in the tools context
  std::string FVersion = "QV ESP 2.05";                  // FLock
};

}  // namespace qv::test
