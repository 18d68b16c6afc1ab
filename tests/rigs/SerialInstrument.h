// Serial instruments played by the test over a pseudo-terminal: the test (or a thread of it)
// holds the master side, the library opens the slave as its serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/LanEmulator.h"

namespace qv::test {

class TPty {
 public:
  TPty() { Open(); }
  ~TPty() { CloseMaster(); }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  // A fresh pair (the old master is closed first): the replug of a new adapter.
  bool Open() {
    CloseMaster();
    FSlavePath.clear();
    // Non-blocking, so that an instrument whose port nobody reads never hangs the test.
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return false;
    char name[128];
    if (::ptsname_r(FMaster, name, sizeof name) != 0) return false;
    FSlavePath = name;
    // Raw from the start: a line in its default (echoing) mode would send the instrument's
    // first bytes back to it before the library has configured the port.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    return true;
  }
  // The unplug: the slave then sees a hang-up and its path goes away.
  void CloseMaster() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }
  int Master() const { return FMaster; }
  const std::string& SlavePath() const { return FSlavePath; }

  // False when the bytes cannot go out within a second (the port is not read).
  bool Send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(FMaster, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{FMaster, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
    }
    return true;
  }
  // What the library wrote, waiting at most timeoutMs for the first byte and taking what
  // follows within 20 ms.
  std::string Receive(int timeoutMs) const {
    std::string out;
    pollfd p{FMaster, POLLIN, 0};
    int wait = timeoutMs;
    while (::poll(&p, 1, wait) > 0 && (p.revents & POLLIN) != 0) {
      char buffer[512];
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      wait = 20;
    }
    return out;
  }

 private:
  int FMaster = -1;
  std::string FSlavePath;
};

// An ESP record with a correct checksum, built from bytes as the instrument sends it (the
// library's own codec is not used, so that the two check each other). ptr is the 17-bit
// transmit-buffer pointer; the values are padded to whole 8-byte values.
inline std::string EspRecord(uint8_t type, uint16_t code, uint32_t ptr, const std::string& values,
                             int userId = 1, uint32_t counter = 0) {
  std::string v = values;
  v.resize((v.size() + 7) / 8 * 8, '\0');
  const uint32_t control = (ptr & 0x1FFFF) | (static_cast<uint32_t>((userId - 1) & 0xF) << 20);
  std::string r = "ZRA2";
  r.push_back(static_cast<char>(type));
  r.push_back(static_cast<char>(v.size() / 8));
  for (int b = 0; b < 2; ++b) r.push_back(static_cast<char>((code >> (8 * b)) & 0xFF));
  for (int b = 0; b < 4; ++b) r.push_back(static_cast<char>((counter >> (8 * b)) & 0xFF));
  for (int b = 0; b < 4; ++b) r.push_back(static_cast<char>((control >> (8 * b)) & 0xFF));
  r += v;
  uint8_t sum = 0;
  for (char c : r) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  r[15] = static_cast<char>(static_cast<uint8_t>(r[15] - sum));
  return r;
}

// A message record: a length byte and the text.
inline std::string EspMessage(uint16_t code, uint32_t ptr, const std::string& text) {
  return EspRecord('p', code, ptr, std::string(1, static_cast<char>(text.size())) + text);
}

// A measurement with n 8-byte values (type 0, report header word 0).
inline std::string EspMeasurement(uint32_t ptr, int n = 1, uint32_t counter = 0) {
  std::string v;
  for (int i = 0; i < n; ++i) {
    uint64_t x = ptr * 16u + static_cast<uint64_t>(i);
    for (int b = 0; b < 8; ++b) v.push_back(static_cast<char>((x >> (8 * b)) & 0xFF));
  }
  return EspRecord(0, 0, ptr, v, 1, counter);
}

// The pointer after a record of n values.
inline uint32_t EspNextPtr(uint32_t ptr, int n) { return (ptr + 4 + 2 * static_cast<uint32_t>(n)) & 0x1FFFF; }

// An instrument on a pseudo-terminal, played by a thread of the test: Start and Stop run and
// join it; UsePty moves the instrument behind another line (a replug through a new adapter).
// A derived instrument stops its thread in its own destructor, before its members go.
class TLineInstrument {
 public:
  explicit TLineInstrument(TPty& pty) : FPty(&pty) {}
  virtual ~TLineInstrument() = default;
  TLineInstrument(const TLineInstrument&) = delete;
  TLineInstrument& operator=(const TLineInstrument&) = delete;

  void Start(int intervalMs) {
    FStop = false;
    FInterval = intervalMs;
    FThread = std::thread([this] { Run(); });
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  void UsePty(TPty& pty) { FPty = &pty; }

 protected:
  virtual void Run() = 0;

  std::atomic<TPty*> FPty;
  std::atomic<bool> FStop{false};
  int FInterval = 10;

 private:
  std::thread FThread;
};

// An ESP instrument streaming measurements of one value every intervalMs. It records the
// commands it receives (the serial length byte stripped) and resends its records from the
// address of a resume command 0x04 0x73.
class TEspInstrument : public TLineInstrument {
 public:
  explicit TEspInstrument(TPty& pty) : TLineInstrument(pty) {}
  ~TEspInstrument() override { Stop(); }

  // Whether the stream goes on (a silent instrument still answers resume commands).
  void SetSilent(bool silent) { FSilent = silent; }
  // Measurements start only once the host has sent a command (its open command). The host flushes
  // its line when it opens it, so a measurement sent in that instant is gone before any reader
  // could see it; a test that counts every measurement sent needs the stream to wait for the host.
  void SetWaitForHost(bool wait) { FWaitForHost = wait; }
  // A record sent before the next measurement, at the next transmit-buffer pointer.
  void QueueRecord(uint8_t type, uint16_t code, const std::string& values) {
    std::lock_guard lock(FLock);
    FQueued.push_back({type, code, values});
  }
  // The version text the instrument sends when it is opened (its open command ends in 0xBE),
  // or, with another code, its refusal.
  void SetVersion(const std::string& text, uint16_t code = 0x7001) {
    std::lock_guard lock(FLock);
    FVersion = text;
    FVersionCode = code;
  }
  // The hardware-feature word the instrument answers its request 0x85 0x45 0x69 0x05 with.
  void SetHardFeature(uint32_t hf) { FHardFeature = hf; }
  std::vector<std::string> Commands() const {
    std::lock_guard lock(FLock);
    return FCommands;
  }
  uint32_t Sent() const { return FSent.load(); }
  // Measurements sent once each (resends not counted).
  uint32_t MeasurementsSent() const { return FMeasurements.load(); }
  uint32_t NextPtr() const { return FPtr.load(); }

 private:
  void Run() override {
    std::string input;
    while (!FStop) {
      TPty& pty = *FPty.load();
      pollfd p{pty.Master(), POLLIN, 0};
      if (p.fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FInterval));
        continue;
      }
      const int ready = ::poll(&p, 1, FInterval);
      if (ready > 0 && (p.revents & POLLIN) != 0) {
        char buffer[256];
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n > 0) input.append(buffer, static_cast<size_t>(n));
        Parse(input);
        continue;
      }
      if (ready > 0) {
        // Nobody has the line open: an instrument without a host waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(FInterval));
        continue;
      }
      std::string out;
      {
        std::lock_guard lock(FLock);
        while (!FQueued.empty()) {
          const auto q = FQueued.front();
          FQueued.pop_front();
          out += Emit(EspRecord(q.Type, q.Code, FPtr.load(), q.Values));
        }
        if (!FSilent && (!FWaitForHost || FHostHeard)) {
          out += Emit(EspMeasurement(FPtr.load()));
          ++FMeasurements;
        }
      }
      if (!out.empty()) pty.Send(out);
    }
  }
  // Under FLock: keeps the record for resends and moves the pointer on.
  std::string Emit(const std::string& rec) {
    const uint32_t ptr = FPtr.load();
    FHistory[ptr] = rec;
    if (FHistory.size() > 4096) FHistory.erase(FHistory.begin());
    FPtr = EspNextPtr(ptr, static_cast<int>((rec.size() - 16) / 8));
    ++FSent;
    return rec;
  }

  void Parse(std::string& input) {
    while (!input.empty()) {
      const size_t len = static_cast<uint8_t>(input[0]);
      if (input.size() < 1 + len) return;
      const std::string cmd = input.substr(1, len);
      input.erase(0, 1 + len);
      std::string resend;
      {
        std::lock_guard lock(FLock);
        FCommands.push_back(cmd);
        FHostHeard = true;
        if (!cmd.empty() && static_cast<uint8_t>(cmd[0]) == 0xBE && !FVersion.empty())
          FQueued.push_back({'p', FVersionCode, std::string(1, static_cast<char>(FVersion.size())) + FVersion});
        if (cmd == std::string("\x85\x45\x69\x05", 4)) {
          std::string v(1, '\x04');
          for (int b = 0; b < 4; ++b) v.push_back(static_cast<char>((FHardFeature.load() >> (8 * b)) & 0xFF));
          FQueued.push_back({'x', 0x0569, v});
        }
        if (cmd.size() == 6 && static_cast<uint8_t>(cmd[0]) == 0x04 && static_cast<uint8_t>(cmd[1]) == 0x73) {
          const uint32_t from = (static_cast<uint32_t>(static_cast<uint8_t>(cmd[2])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(cmd[3])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(cmd[4])) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(cmd[5]));
          for (auto it = FHistory.lower_bound(from); it != FHistory.end(); ++it) resend += it->second;
        }
      }
      if (!resend.empty()) FPty.load()->Send(resend);
    }
  }

  std::atomic<bool> FSilent{false};
  std::atomic<bool> FWaitForHost{false};
  std::atomic<bool> FHostHeard{false};
  mutable std::mutex FLock;
  struct TQueued {
    uint8_t Type;
    uint16_t Code;
    std::string Values;
  };
  std::deque<TQueued> FQueued;                  // FLock
  std::atomic<uint32_t> FHardFeature{0x00002001};
  std::string FVersion;  // FLock
  uint16_t FVersionCode = 0x7001;  // FLock
  std::vector<std::string> FCommands;           // FLock
  std::map<uint32_t, std::string> FHistory;     // FLock
  std::atomic<uint32_t> FPtr{0x100};
  std::atomic<uint32_t> FSent{0};
  std::atomic<uint32_t> FMeasurements{0};
};

// A ColdFire instrument on a serial line. Its frames (length byte, payload, checksum, escapes)
// end alternately in 0xBF and 0xBD and go out one at a time: the next only after the host has
// acknowledged the last with its end byte. The host sends a command in place of an
// acknowledgement, one byte per echo, and acknowledges when the echo is complete. Without an
// acknowledgement for a while (or asked to go on with 0xBC), the instrument repeats the end
// byte alone; the host acknowledges it again when it had the frame, or asks for the whole
// frame again (end byte, 0xFE). The open command 0x01 0xBE and the version command 0x01 are answered with
// a version frame; measurements (one per interval, from the version answer on) wait in the
// instrument while the host does not take them, also while the line is unplugged. Calibration
// memory (zeros where nothing was written, as an erased memory): a write 0x85 0x23 + address +
// bytes is kept, the read 0x03 n is answered with a 0x7902 frame of the 128 bytes at
// 0x7E000 + 128 n.
class TColdfireInstrument : public TLineInstrument {
 public:
  static constexpr const char* kVersion = "VERSION QV CF 2.7";
  static constexpr int kRepeatMs = 200;

  explicit TColdfireInstrument(TPty& pty) : TLineInstrument(pty) {}
  ~TColdfireInstrument() override { Stop(); }

  // Measuring goes on or stops; frames already measured still go out.
  void SetMeasuring(bool on) { FMeasuring = on; }
  // Off: command bytes are neither echoed nor taken (an instrument that missed them); counted.
  void SetEcho(bool on) { FEcho = on; }
  // Echo goes off once `count` more commands beginning with `first` were taken (0: at once), so
  // that the next such command stops in its echo.
  void StopEchoAfter(uint8_t first, int count) {
    std::lock_guard lock(FLock);
    FEchoStopFirst = first;
    FEchoStopAfter = count;
    if (count == 0) FEcho = false;
  }
  uint32_t BytesNotEchoed() const { return FNotEchoed.load(); }
  // The text of the version frame (set before Start).
  void SetVersion(const std::string& version) {
    std::lock_guard lock(FLock);
    FVersion = version;
  }
  std::vector<std::string> Commands() const {
    std::lock_guard lock(FLock);
    return FCommands;
  }
  uint32_t MeasurementsSent() const { return FMeasured.load(); }
  // The frame text of measurement n as the library delivers its line ("0900; ..." follows).
  static std::string Measurement(uint32_t n) {
    std::string data("\x09\x00\x01\x00\x00", 5);
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>((n >> shift) & 0xFF));
    return data;
  }

 private:
  void Run() override {
    // What the instrument holds survives an unplug (Stop and Start).
    auto& queue = FQueue;
    auto& last = FLast;
    auto& awaitingAck = FAwaitingAck;
    auto& endBF = FEndBF;
    auto& command = FCommand;
    auto next = std::chrono::steady_clock::now();
    auto sentAt = next;
    while (!FStop) {
      TPty& pty = *FPty.load();
      const auto now = std::chrono::steady_clock::now();
      if (FStarted && FMeasuring && now >= next) {
        queue.push_back(Measurement(++FMeasured));
        next = now + std::chrono::milliseconds(FInterval);
      }
      if (pty.Master() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FInterval));
        continue;
      }
      std::string out;
      pollfd p{pty.Master(), POLLIN, 0};
      const int ready = ::poll(&p, 1, FInterval);
      if (ready > 0 && (p.revents & POLLIN) == 0) {
        // Nobody has the line open: an instrument without a host waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(FInterval));
        continue;
      }
      if (ready == 0 && awaitingAck && command.empty() &&
          std::chrono::steady_clock::now() - sentAt > std::chrono::milliseconds(kRepeatMs)) {
        out.push_back(last.back());
        sentAt = std::chrono::steady_clock::now();
      }
      if (ready > 0) {
        char buffer[256];
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
          const auto b = static_cast<uint8_t>(buffer[i]);
          const bool nak = i + 1 < n && static_cast<uint8_t>(buffer[i + 1]) == 0xFE;
          if ((b == 0xBF || b == 0xBD) && nak) {
            ++i;
            if (awaitingAck) out += last;
          } else if (b == 0xBF || b == 0xBD || b == 0xBE) {
            if (!command.empty()) Take(command, queue);
            command.clear();
            if (b == 0xBE || (awaitingAck && b == static_cast<uint8_t>(last.back()))) {
              if (b != 0xBE) endBF = !endBF;
              awaitingAck = false;
            }
          } else if (b == 0xBC) {
            if (awaitingAck) out.push_back(last.back());
          } else if (b != 0xFE && !FEcho) {
            ++FNotEchoed;
          } else if (b != 0xFE) {
            command.push_back(static_cast<char>(b));
            out.push_back(static_cast<char>(b));  // the echo
          }
        }
      }
      if (!awaitingAck && command.empty() && !queue.empty()) {
        last = rig::CfFrame(queue.front()).substr(1);
        last.back() = static_cast<char>(endBF ? 0xBF : 0xBD);
        queue.pop_front();
        out += last;
        awaitingAck = true;
        sentAt = std::chrono::steady_clock::now();
      }
      if (!out.empty()) pty.Send(out);
    }
  }
  void Take(const std::string& command, std::deque<std::string>& queue) {
    std::lock_guard lock(FLock);
    FCommands.push_back(command);
    if (command == std::string(1, '\x01')) {
      queue.push_back(std::string("\x70\x01", 2) + FVersion);
      FStarted = true;
    }
    constexpr uint32_t kCalibration = 0x7E000;
    if (command.size() > 6 && static_cast<uint8_t>(command[0]) == 0x85 && command[1] == 0x23) {
      uint32_t address = 0;
      for (int i = 2; i < 6; ++i) address = (address << 8) | static_cast<uint8_t>(command[i]);
      if (address >= kCalibration && address - kCalibration + (command.size() - 6) <= FMemory.size())
        FMemory.replace(address - kCalibration, command.size() - 6, command, 6);
    }
    if (command.size() == 2 && command[0] == 0x03 && command[1] >= 1 && command[1] <= 4)
      queue.push_back(std::string("\x79\x02", 2) + FMemory.substr(128 * static_cast<uint8_t>(command[1]), 128));
    if (FEchoStopAfter > 0 && !command.empty() && static_cast<uint8_t>(command[0]) == FEchoStopFirst &&
        --FEchoStopAfter == 0)
      FEcho = false;
  }

  std::atomic<bool> FMeasuring{true};
  std::atomic<bool> FEcho{true};
  std::atomic<uint32_t> FNotEchoed{0};
  std::atomic<bool> FStarted{false};
  mutable std::mutex FLock;
  std::vector<std::string> FCommands;  // FLock
  std::string FVersion = kVersion;     // FLock
  std::string FMemory = std::string(5 * 128, '\0');  // FLock; calibration memory from 0x7E000
  uint8_t FEchoStopFirst = 0;                          // FLock
  int FEchoStopAfter = 0;                              // FLock
  std::atomic<uint32_t> FMeasured{0};
  // The instrument thread's own, kept from one run to the next.
  std::deque<std::string> FQueue;  // payloads not yet sent
  std::string FLast;               // the frame awaiting its acknowledgement
  bool FAwaitingAck = false;
  bool FEndBF = true;
  std::string FCommand;  // echoed so far
};

}  // namespace qv::test
