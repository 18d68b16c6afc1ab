// A ColdFire instrument on the USB test bed: four user slots on one bulk stream of CDC blocks
// (a 32-byte big-endian header, then frames). A login 0xBE (+ user - 1) takes a slot and is
// answered by a buffer-cleared block with the version message of that user, or by the
// instrument's "Too Many" frame in a block without user. Logged-in users receive a block every
// interval holding one numbered message ("u<user>n<count>"), so that a lost or doubled value
// shows. Every block of a user carries its stream address (repeat-address flag); the restart
// commands 0x85 0x73 and 0x85 0x74..0x77 + address resend from that address, 0x85 0x72 starts
// the user's stream again with a buffer-cleared block. Tools commands (0x85 0x38..) and the
// flash read (0x85 0x40 + address + count) are answered with tools blocks, the tools context
// 0x85 0x10 with the version in a block without user. Calibration memory (zeros where nothing
// was written, as an erased memory): the read 0x03 n answers with a 0x7902 frame of block n, the
// 128 bytes at 0x7E000 + 128 n; a write 0x85 0x23 + address + bytes to the start of a block is
// kept and answered with that block (0x7901 for block 0, else 0x7902), at once or as late as
// asked (SetAnswerDelay). Unplugged, it goes on
// measuring and sends nothing until a login or a restart command asks for the stream again; a
// block it was holding back is dropped. Its streams wait in its own memory for the bus, as a real
// instrument's do: a host that reads slower than it measures (an emulated or loaded machine)
// finds at most a few blocks queued, and a stop ends its user's stream within those.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/LanEmulator.h"
#include "rigs/UsbInstrumentLoop.h"
#include "rigs/UsbTestBed.h"

namespace qv::test {

class TColdfireUsbInstrument : public TUsbInstrumentLoop<TColdfireUsbInstrument> {
 public:
  static constexpr uint32_t FlagBufferCleared = 0x01, FlagTools = 0x02, FlagChannels = 0x04, FlagRepeat = 0x08,
                            FlagMultiUsb = 0x20;

  explicit TColdfireUsbInstrument(int intervalMs = 10) : FInterval(intervalMs) {}
  ~TColdfireUsbInstrument() override { Stop(); }


  // Blocks announce an instrument that serves several users (lets a second source share it).
  void SetMultiUsb(bool on) { FMultiUsb = on; }
  // Users that may log in (1..4); the rest are refused with the "Too Many" frame.
  void SetCapacity(int users) { FCapacity = users; }
  // The refusal carries the four user slots (the 37-byte frame).
  void SetLongRefusal(bool on) { FLongRefusal = on; }
  void SetSilent(bool on) { FSilent = on; }
  // Each value comes behind a one-second time stamp (0x7015): the library then knows that the
  // instrument measures (one that never did is not waited for after an interruption).
  void SetTimestamps(bool on) { FTimestamps = on; }
  // Blocks every intervalMs from now on.
  void SetInterval(int ms) { FInterval = ms; }
  // The next user block stalls after its first transfer: the rest of its data then comes one
  // byte at a time, each well within the host's read time-out, until EndStall sends the rest
  // (or, after about 18 s, nothing more comes and the host gives the block up). No other block
  // goes out meanwhile.
  // With trickle false nothing more of the block comes: the host's next read inside it times out.
  void StallNextBlock(bool trickle = true) {
    std::lock_guard lock(FLock);
    FStallNext = true;
    FTrickle = trickle;
  }
  void EndStall() {
    {
      std::lock_guard lock(FLock);
      FStallNext = false;
      if (!FStallRest.empty()) Post(std::move(FStallRest));
      FStallRest.clear();
    }
    FWake.notify_all();
    Flush();
  }
  // Pulled inside a held block, the instrument never finishes it: the host has to ask for it
  // again (its values are kept for the resend as every block's).
  void Unplug() {
    {
      std::lock_guard lock(FLock);
      FStallNext = false;
      FStallRest.clear();
    }
    TUsbInstrumentLoop<TColdfireUsbInstrument>::Unplug();
  }
  // The same for the answer to the next tools command (0x85 0x38..0x3E).
  void StallNextToolsAnswer() {
    std::lock_guard lock(FLock);
    FStallNextTools = true;
  }
  // The instrument holds user's place but sends nothing of it: neither its blocks nor the stream
  // a restart command asks for (0: none).
  void SetMutedUser(int user) { FMuted = user; }
  // Answers to log-ons (a taken slot's first block, or the refusal) are held back until the hold
  // ends; the log-ons themselves are obeyed at once.
  void HoldLogOnAnswers(bool on) {
    {
      std::lock_guard lock(FLock);
      FHoldLogOns = on;
      if (!on) {
        for (auto& t : FHeldLogOns) Post(std::move(t));
        FHeldLogOns.clear();
      }
    }
    Flush();
  }
  // The answer to a write to the block at address comes ms later (0: at once, negative: never),
  // in the stream of the user that wrote it.
  void SetAnswerDelay(uint32_t address, int ms) {
    std::lock_guard lock(FLock);
    FAnswerDelay[address] = ms;
  }
  // Each answer to a memory access that went out: its block, and how many commands had come then.
  std::vector<std::pair<uint32_t, size_t>> Answers() {
    std::lock_guard lock(FLock);
    return FAnswers;
  }
  // OUT transfers never complete: the host's writes time out (the instrument went away).
  void SetOutHangs(bool on) { FOutHangs = on; }
  // The bytes of the stalled block sent one at a time so far, and whether it is still held.
  size_t StallTrickledUnlocked() const { return FStallTrickled; }
  bool StallingUnlocked() const { return !FStallRest.empty(); }
  // Bulk-IN transfers the host asked for since the stalled block's first transfer went out: at 3
  // the read inside the block has timed out and the host reads the next header.
  uint64_t InSubmitsSinceStallUnlocked() const { return InSubmits() - FStallSubmits; }


  // The message text of value n of user u, as the lines of a source show it after "7040; ".
  static std::string Value(int user, uint32_t n) { return "u" + std::to_string(user) + "n" + std::to_string(n); }
  // The instrument's flash from 0x7F000 on, as far as a read reaches (0x80 bytes); bytes 49 to
  // 52 hold the serial number 0x000000C2.
  static std::string FlashData() {
    std::string s;
    for (int i = 0; i < 0x80; ++i) s.push_back(static_cast<char>(0x30 + i));
    s.replace(48, 4, std::string("\x00\x00\x00\xC2", 4));
    return s;
  }

  int OnOut(const std::string& bytes) override {
    if (bytes.empty()) return 0;
    if (FOutHangs) return -1;
    const std::string cmd = bytes.substr(1, static_cast<uint8_t>(bytes[0]));
    {
      std::lock_guard lock(FLock);
      FCommands.push_back(cmd);
      FServed.push_back(FCurrent);
      std::vector<std::string> transfers;
      if (!cmd.empty()) Obey(cmd, transfers);
      for (auto& t : transfers) Post(std::move(t));
    }
    FWake.notify_all();
    Flush();
    return static_cast<int>(bytes.size());
  }

 private:
  friend class TUsbInstrumentLoop<TColdfireUsbInstrument>;
  struct TSlot {
    bool Taken = false;
    uint32_t Count = 0;    // values sent
    uint32_t Address = 0;  // the stream address after the last block
    std::map<uint32_t, std::string> Sent;  // stream address at the block's start -> frames
  };

  static uint32_t LoadBE(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  }

  // Under FLock: the next block of user u carrying frames; its repeat address is the stream
  // address after it.
  std::string UserBlock(int user, const std::string& frames, uint32_t flags, bool keep = true) {
    TSlot& s = FSlots[user - 1];
    if (keep) {
      s.Sent[s.Address] = frames;
      if (s.Sent.size() > 50000) s.Sent.erase(s.Sent.begin());
    }
    s.Address = (s.Address + static_cast<uint32_t>(frames.size())) & 0x1FFFF;
    return Block(user, frames, flags | FlagRepeat, s.Address);
  }
  std::string Block(int user, const std::string& payload, uint32_t flags, uint32_t address) {
    if (FMultiUsb) flags |= FlagMultiUsb;
    const uint32_t write = user ? (static_cast<uint32_t>(user - 1) << 17) | (address & 0x1FFFF) : 0;
    return rig::CfBlock(payload, flags, write, user ? address : 0);
  }
  std::string Version(int user) {
    return rig::CfFrame("\x70\x01" "VERSION ZRV: 73US CF 240101 / HW12 / 1A2B / User" + std::to_string(user));
  }

  void Obey(const std::string& cmd, std::vector<std::string>& out) {
    const uint8_t c0 = static_cast<uint8_t>(cmd[0]);
    const uint8_t c1 = cmd.size() > 1 ? static_cast<uint8_t>(cmd[1]) : 0;
    if (c0 == 0x03 && cmd.size() == 2) {
      if (c1 >= 1 && c1 <= 4) AnswerMemoryBlock(c1, out);
      return;
    }
    if (c0 == 0xBE && FHoldLogOns) {
      std::vector<std::string> answer;
      FHoldLogOns = false;
      Obey(cmd, answer);
      FHoldLogOns = true;
      for (auto& t : answer) FHeldLogOns.push_back(std::move(t));
      return;
    }
    if (c0 == 0xBE) {
      FHold = false;
      int user = 0;
      if (cmd.size() >= 2) {
        user = c1 + 1;
        if (user > FCapacity || FSlots[user - 1].Taken) user = 0;
      } else {
        for (int u = 1; u <= FCapacity && !user; ++u)
          if (!FSlots[u - 1].Taken) user = u;
      }
      if (!user) {
        std::string refusal = std::string("\x7F\xFA", 2) + "Too Many Users!";
        std::string frame = rig::CfFrame(refusal);
        if (FLongRefusal) {
          std::string slots;
          for (const auto& s : FSlots) slots += s.Taken ? std::string("\x00\x00\x00\x02", 4) : std::string(4, '\0');
          frame += slots;
        }
        out.push_back(Block(0, frame, 0, 0));
        return;
      }
      FSlots[user - 1] = TSlot{};
      FSlots[user - 1].Taken = true;
      FCurrent = user;
      out.push_back(UserBlock(user, Version(user), FlagBufferCleared, false));
      return;
    }
    if (c0 != 0x85) return;
    if (c1 >= 0x28 && c1 <= 0x2B) {
      FCurrent = c1 - 0x27;
    } else if (c1 == 0x60) {
      if (FCurrent >= 1) FSlots[FCurrent - 1].Taken = false;
    } else if ((c1 == 0x73 || (c1 >= 0x74 && c1 <= 0x77)) && cmd.size() >= 6) {
      const int user = c1 == 0x73 ? FCurrent : c1 - 0x73;
      if (user < 1 || user > 4 || !FSlots[user - 1].Taken) return;
      TSlot& s = FSlots[user - 1];
      // Everything from that stream address on again, in order.
      const uint32_t from = LoadBE(cmd, 2);
      s.Address = from;
      FHold = false;
      std::vector<std::string> again;
      for (auto it = s.Sent.lower_bound(from); it != s.Sent.end() && user != FMuted; ++it) again.push_back(it->second);
      for (const auto& frames : again) out.push_back(UserBlock(user, frames, 0, false));
    } else if (c1 == 0x72) {
      if (FCurrent >= 1 && FSlots[FCurrent - 1].Taken) out.push_back(UserBlock(FCurrent, "", FlagBufferCleared, false));
    } else if (c1 == 0x23 && cmd.size() > 6) {
      const uint32_t address = LoadBE(cmd, 2);
      for (size_t i = 6; i < cmd.size(); ++i) FMemory[address + static_cast<uint32_t>(i - 6)] = cmd[i];
      if (address >= 0x7E000 && address <= 0x7E200 && address % 128 == 0) {
        const auto delay = FAnswerDelay.find(address);
        if (delay != FAnswerDelay.end() && delay->second < 0) {
          // Never answered.
        } else if (delay != FAnswerDelay.end() && delay->second > 0)
          FDue.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay->second),
                          (address - 0x7E000) / 128, FCurrent});
        else
          AnswerMemoryBlock((address - 0x7E000) / 128, out);
      }
    } else if (c1 == 0x10) {
      // The tools context: the instrument answers with its version, outside any user's stream.
      out.push_back(Block(0, Version(0), 0, 0));
    } else if (c1 >= 0x38 && c1 <= 0x3E) {
      const std::string tools = "TOOLS" + std::to_string(c1);
      if (FStallNextTools) {
        FStallNextTools = false;
        std::string block = Block(0, tools + std::string(kStallBlockLength - tools.size(), '\0'), FlagTools, 0);
        block.replace(8, 4, std::string("\0\0\0", 3) + static_cast<char>(tools.size()));  // the payload byte count
        out.push_back(block.substr(0, 64));
        FStallRest = block.substr(64);
        FStallTrickled = 0;
      } else {
        out.push_back(Block(0, tools, FlagTools, 0));
      }
    } else if (c1 == 0x40 && cmd.size() >= 7) {
      const size_t count = static_cast<uint8_t>(cmd[6]);
      out.push_back(Block(0, FlashData().substr(0, count), FlagTools, 0));
    }
  }

  void AnswerMemoryBlock(uint32_t block, std::vector<std::string>& out, int user = 0) {
    if (user == 0) user = FCurrent;
    if (user < 1 || !FSlots[user - 1].Taken) return;
    const std::string code = block == 0 ? "\x79\x01" : "\x79\x02";
    out.push_back(UserBlock(user, rig::CfFrame(code + MemoryUnlocked(0x7E000 + 128 * block, 128)), 0));
    FAnswers.emplace_back(block, FCommands.size());
  }
  std::string MemoryUnlocked(uint32_t address, size_t count) const {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i) {
      const auto at = FMemory.find(address + static_cast<uint32_t>(i));
      if (at != FMemory.end()) s[i] = at->second;
    }
    return s;
  }

  // Under FLock: the block of user u with frames, its data padded to the longest block so that
  // it takes many reads; the first transfer goes out, the rest is held.
  void StartStall(int user, const std::string& frames) {
    TSlot& s = FSlots[user - 1];
    s.Sent[s.Address] = frames;
    s.Address = (s.Address + static_cast<uint32_t>(frames.size())) & 0x1FFFF;
    std::string block = Block(user, frames + std::string(kStallBlockLength - frames.size(), '\0'), FlagRepeat, s.Address);
    block.replace(8, 4, std::string("\0\0\0", 3) + static_cast<char>(frames.size()));  // the payload byte count
    Post(block.substr(0, 64));
    FStallRest = block.substr(64);
    FStallTrickled = 0;
    FStallSubmits = InSubmits();
  }
  static constexpr size_t kStallBlockLength = 1000;
  // Blocks the bus holds for a host that has not read them yet.
  static constexpr size_t kHostBacklog = 8;

  void Run() {
    std::unique_lock lock(FLock);
    while (WaitInterval(lock, FStallRest.empty() ? FInterval.load() : 20)) {
      if (!FStallRest.empty()) {
        // Keep the host inside the block; the last bytes are kept for EndStall.
        if (FTrickle && FStallRest.size() > 8) {
          Post(FStallRest.substr(0, 1));
          FStallRest.erase(0, 1);
          ++FStallTrickled;
        }
        FWake.notify_all();
        lock.unlock();
        Flush();
        lock.lock();
        continue;
      }
      bool any = false;
      for (auto it = FDue.begin(); it != FDue.end();) {
        if (it->At > std::chrono::steady_clock::now() || FHold) {
          ++it;
          continue;
        }
        std::vector<std::string> out;
        AnswerMemoryBlock(it->Block, out, it->User);
        for (auto& t : out) Post(std::move(t));
        any = any || !out.empty();
        it = FDue.erase(it);
      }
      if (FSilent) {
        if (any) {
          lock.unlock();
          Flush();
          lock.lock();
        }
        continue;
      }
      // Values are made at the pace the host takes them: none is lost or doubled by it.
      if (!FHold && Queued() >= kHostBacklog) continue;
      for (int u = 1; u <= 4; ++u) {
        TSlot& s = FSlots[u - 1];
        if (!s.Taken) continue;
        std::string frames;
        if (FTimestamps) {
          std::string stamp("\x70\x15", 2);
          for (int shift = 24; shift >= 0; shift -= 8) stamp.push_back(static_cast<char>(((s.Count + 1) >> shift) & 0xFF));
          frames = rig::CfFrame(stamp);
        }
        frames += rig::CfFrame("\x70\x40" + Value(u, s.Count++));
        if (FStallNext && !FHold) {
          FStallNext = false;
          StartStall(u, frames);
          any = true;
          break;
        }
        std::string block = UserBlock(u, frames, 0);
        if (!FHold && u != FMuted) Post(std::move(block));
        any = true;
      }
      FWake.notify_all();  // for WaitFor on the counts
      if (!any || FHold) continue;
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  std::atomic<int> FInterval;
  std::atomic<bool> FMultiUsb{false};
  std::atomic<bool> FTimestamps{false};
  std::atomic<int> FCapacity{4};
  std::atomic<bool> FLongRefusal{false};
  std::atomic<bool> FSilent{false};
  std::atomic<int> FMuted{0};
  bool FHoldLogOns = false;             // FLock
  std::vector<std::string> FHeldLogOns;  // FLock
  TSlot FSlots[4];                     // FLock
  int FCurrent = 0;                    // FLock
  std::map<uint32_t, char> FMemory;    // FLock: calibration memory by address
  std::map<uint32_t, int> FAnswerDelay;  // FLock: ms by block address
  struct TDue {
    std::chrono::steady_clock::time_point At;
    uint32_t Block;
    int User;
  };
  std::vector<TDue> FDue;                              // FLock: answers held back
  std::vector<std::pair<uint32_t, size_t>> FAnswers;   // FLock
  bool FStallNext = false;             // FLock
  bool FStallNextTools = false;        // FLock
  std::atomic<bool> FOutHangs{false};
  std::string FStallRest;              // FLock: the held rest of the stalled block
  size_t FStallTrickled = 0;           // FLock
  bool FTrickle = true;                // FLock
  uint64_t FStallSubmits = 0;          // FLock: InSubmits when the stalled block began
};

}  // namespace qv::test
