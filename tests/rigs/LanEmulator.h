// A LAN instrument on loopback: the request port 1024 on 127.0.0.N, answers by script, and
// after an accepted log-on the data connection back to the announced address with ESP records
// or ColdFire blocks. Built without the library's objects (plain POSIX sockets and threads), so
// that a test of the dlopen'ed library can run it in its own process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rigs/RigSockets.h"

namespace qv::rig {

// ----- encoders, from the wire tables ------------------------------------------------------

inline void PutLE(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void PutBE(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An ESP record: "ZRA2", type, value count, code, counter/flags, control (buffer pointer, user
// ID - 1 in bits 20-23, checksum in bits 24-31 so that all bytes sum to 0), the values.
inline std::string EspRecord(uint8_t type, uint16_t code, const std::string& values, uint32_t bufferPtr = 0,
                             int user = 1, uint32_t counterOrFlags = 0) {
  std::string r = "ZRA2";
  r.push_back(static_cast<char>(type));
  r.push_back(static_cast<char>(values.size() / 8));
  PutLE(r, code, 2);
  PutLE(r, counterOrFlags, 4);
  const uint32_t control = (bufferPtr & 0x3FFFF) | (static_cast<uint32_t>((user - 1) & 0xF) << 20);
  PutLE(r, control, 4);
  r += values;
  unsigned sum = 0;
  for (unsigned char c : r) sum += c;
  r[15] = static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
  return r;
}
inline std::string EspDoubles(const std::vector<double>& v) {
  std::string s;
  for (double d : v) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    PutLE(s, bits, 8);
  }
  return s;
}
// Length-prefixed payload of message, tools and NVS records, zero-padded to whole values.
inline std::string EspPayload(const std::string& payload) {
  std::string s(1, static_cast<char>(payload.size()));
  s += payload;
  while (s.size() % 8) s.push_back('\0');
  return s;
}

// A ColdFire frame: escape count, escaped LEN + payload + CHK, 0xBF.
inline std::string CfFrame(const std::string& payload) {
  std::string body;
  body.push_back(static_cast<char>((payload.size() + 2) & 0xFF));
  body += payload;
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  body.push_back(static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF));
  std::string escaped;
  int count = 0;
  for (unsigned char c : body) {
    if (c >= 0xBC && c <= 0xBF) {
      escaped.push_back(static_cast<char>(0xBC));
      escaped.push_back(static_cast<char>(c + 4));
      ++count;
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  return std::string(1, static_cast<char>(count & 0xFF)) + escaped + "\xBF";
}

// A CDC block: eight big-endian words, then the payload at offset 0.
inline std::string CfBlock(const std::string& payload, uint32_t flags, uint32_t writeAddress, uint32_t readAddress) {
  std::string b;
  PutBE(b, 0xBFBFBFBF);
  PutBE(b, static_cast<uint32_t>(payload.size()));
  PutBE(b, static_cast<uint32_t>(payload.size()));
  PutBE(b, 0);
  PutBE(b, flags);
  PutBE(b, writeAddress);
  PutBE(b, readAddress);
  PutBE(b, 0);
  return b + payload;
}

// ----- the instrument ---------------------------------------------------------------------

class LanEmulator {
 public:
  enum class Generation { ColdFire, ESP };
  // Special answers a script may hold besides plain texts (sent followed by CR LF).
  static constexpr const char* Silence = "<silence>";  // nothing; the connection stays until the client goes
  static constexpr const char* CloseIt = "<close>";    // closed without an answer
  static constexpr const char* Split = "<split>";      // prefix: the answer in two writes, 30 ms apart
  static constexpr const char* Raw = "<raw>";          // prefix: the bytes as they are, no CR LF
  static constexpr const char* Hold = "<hold>";        // nothing until Release(), then its answer (a thawed instrument)

  explicit LanEmulator(Generation g) : FGen(g) {}
  ~LanEmulator() { Stop(); }

  // Listens on <prefix>N:1024 with a random N, trying others while a port is taken. The
  // prefix stays inside 127.0.0.0/8. An address an earlier emulator of this process had is taken
  // only once none is left: the library keeps state per instrument address for the whole process
  // (its missing log-offs), and tests run one after another in one process must not find an
  // earlier test's.
  bool Start(const std::string& prefix = "127.0.0.") {
    if (prefix.compare(0, 4, "127.") != 0) return false;
    static std::mutex usedLock;
    static std::set<std::string> used;
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(2, 254);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const std::string ip = prefix + std::to_string(pick(gen));
      {
        std::lock_guard<std::mutex> g(usedLock);
        if (attempt < 450 && used.count(ip) != 0) continue;
      }
      const int fd = Listen(ip, 1024);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> g(usedLock);
        used.insert(ip);
      }
      FListen = fd;
      FIp = ip;
      if (::pipe2(FStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      FRunning = true;
      FAccept = std::thread([this] { AcceptLoop(); });
      return true;
    }
    return false;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (!FRunning.exchange(false)) return;
    }
    FChanged.notify_all();
    const char x = 1;
    (void)!::write(FStopPipe[1], &x, 1);
    FAccept.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(FLock);
      threads.swap(FThreads);
    }
    for (auto& t : threads) t.join();
    StopData();
    {
      std::lock_guard<std::mutex> g(FLock);
      for (const auto& side : FSideFds) ::close(side.second);
      FSideFds.clear();
    }
    ::close(FListen);
    ::close(FStopPipe[0]);
    ::close(FStopPipe[1]);
  }

  const std::string& Ip() const { return FIp; }
  // Answers for the next requests of a kind ("CONNECT", "DISCONN", "TRYBABY", "CMD"); when
  // none is queued the answer is "ok" (TRYBABY: "ok" while the user is logged on, else "no").
  void Script(const std::string& kind, std::vector<std::string> answers) {
    std::lock_guard<std::mutex> g(FLock);
    for (auto& a : answers) FScript[kind].push_back(std::move(a));
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }
  size_t CountRequests(const std::string& kind) const {
    size_t n = 0;
    for (const auto& r : Requests())
      if (r.compare(0, kind.size(), kind) == 0) ++n;
    return n;
  }
  // The requests in the order they arrived, and after a request whose answer was silence the
  // client's going ("gone " and the request), so that a test sees what the library did first.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  // Answers every held request, and those held from now on, with the answer (any a script
  // may hold; CloseIt: as the library's own time-out would end the exchange, without an answer).
  void Release(const std::string& answer = "ok") {
    {
      std::lock_guard<std::mutex> g(FLock);
      FReleased = true;
      FReleaseAnswer = answer;
    }
    FChanged.notify_all();
  }
  // Waits until n requests of a kind have arrived; false after the time.
  bool WaitCount(const std::string& kind, size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(ms), [&] {
      size_t c = 0;
      for (const auto& r : FRequests) c += r.compare(0, kind.size(), kind) == 0;
      return c >= n;
    });
  }
  // Waits until n requests have arrived; false after the time.
  bool WaitRequests(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(ms), [&] { return FRequests.size() >= n; });
  }
  // The 8 bytes after 0x85 0x12 that the login must carry; a wrong login is answered "pw".
  void SetLogin(const std::string& eight) { FLogin = eight; }
  void SetIntervalMs(int ms) { FIntervalMs = ms; }
  // A time-stamp message (0x7016, a multiple of 10) after every n-th measurement; 0: none.
  void SetTimestampEvery(int n) { FTimestampEvery = n; }
  // ColdFire: measurements (0x0900, one 7-byte phase of FValues channels each, rising) in place
  // of the numbered 0x7030 messages.
  void SetColdFireMeasuring(bool on) { FColdFireMeasuring = on; }
  // ESP: measurement n (counted from the version message, 1) is lost before it is sent.
  void SetLeaveOut(uint64_t n) { FLeaveOut = n; }
  void SetValueCount(int n) { FValues = n; }
  // Keeps the data connection and sends nothing from the next item on.
  void SetSilent(bool on) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    FSilent = on;
  }
  // A stopped process: no request is accepted or answered (the kernel still queues the
  // connections, served after the thaw) and nothing is sent; the sockets stay open.
  void SetFrozen(bool on) {
    {
      std::lock_guard<std::mutex> w(FDataWriteLock);
      std::lock_guard<std::mutex> g(FLock);
      FFrozen = on;
    }
    FChanged.notify_all();
  }
  // An instrument reset: the log-ons are gone (TRYBABY is refused), the data connection stays.
  void ForgetLogOns() {
    std::lock_guard<std::mutex> g(FLock);
    FLoggedOn.clear();
  }
  // The user a CONNECT without a requested user gets (default 1).
  void SetAssignUser(int user) { FAssignUser = user; }
  // The instrument's four user places (set before Start): a granted CONNECT takes the place it
  // names (a blank one the first free place), held by the announced address and port; a CONNECT
  // finding its place taken is refused "ab" with the place list, and one whose address and port
  // hold a place already is answered "sv". A DISCONN naming a user frees that place when the
  // address matches, whatever the port; a blank one frees the place of its address and port, and
  // when none matches every place of the address (both as an independent emulator does). A
  // TRYBABY is answered "ok" only when the place it names is held by its address and port (a
  // blank one: any place).
  // Requests are acted on one at a time in the order their connections were accepted, as the
  // instrument does, so that a log-off queued behind a held log-on comes after it.
  void SetPlaces(bool on) { FPlaces = on; }
  // While places are kept: a TRYBABY naming no place its address and port hold is answered only
  // after ms, or never (-1: nothing until the client goes), as an instrument that looks only at
  // the places it holds; 0 (default): at once.
  void SetFreePlaceTestDelay(int ms) { FFreePlaceTestDelay = ms; }
  // A slow instrument: every request is acted on in its turn as before, but answered only ms
  // later (0, the default: at once); the requests behind it are acted on meanwhile. An answer
  // whose client went is lost, and a log-on granted late still connects back afterwards.
  void SetAnswerDelay(int ms) { FAnswerDelay = ms; }
  // A place taken by another client (user 1 to 4), as if it had logged on.
  void TakePlace(int user, const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> g(FLock);
    FPlace[user - 1] = {ip, port};
  }
  // The data port a place is held under (0: free).
  uint16_t PlacePort(int user) const {
    std::lock_guard<std::mutex> g(FLock);
    return FPlace[user - 1].Ip.empty() ? 0 : FPlace[user - 1].Port;
  }
  // The users whose places are taken, in order.
  std::vector<int> TakenPlaces() const {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<int> users;
    for (int i = 0; i < 4; ++i)
      if (!FPlace[i].Ip.empty()) users.push_back(i + 1);
    return users;
  }
  // Runs on the request's own thread as each request arrives (before it is acted on), with its
  // kind: a test acts the moment a request is there (e.g. an interrupt between a log-off's
  // write and its answer) instead of polling for it.
  void OnRequest(std::function<void(const std::string& kind)> hook) {
    std::lock_guard<std::mutex> g(FLock);
    FOnRequest = std::move(hook);
  }
  // Holds the requests scripted with Hold from now on again (after a Release).
  void HoldAgain() {
    std::lock_guard<std::mutex> g(FLock);
    FReleased = false;
  }
  // The next ColdFire block's repeat address becomes address + its byte count.
  void SetBlockAddress(uint32_t address) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    FAddress = address;
  }
  // A ColdFire instrument answers a calibration write (0x85 0x23) with a 0x7901 frame on the data
  // connection, as the instrument does once the data are stored (off by default).
  void SetAnswerCalibrationWrites(bool on) { FAnswerCalibrationWrites = on; }
  // An ESP instrument's new data header (a status record), as it follows a mode change: the
  // answer that a mode command awaits.
  bool SendDataHeader() {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    const int fd = FDataFd.load();
    return fd >= 0 && WriteAll(fd, EspRecord('s', 0x01, "", NextPtr(0), FUser));
  }
  // A ColdFire stream begins with a version frame of this text (after "VERSION "); none when empty.
  // The instrument also answers a version command (0x01, 0x81) with it.
  void SetColdFireVersion(const std::string& text) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    FColdFireVersion = text;
  }
  // A ColdFire instrument that sends its version only when asked (default: first in the stream).
  void SetColdFireVersionFirst(bool on) { FColdFireVersionFirst = on; }
  // The calibration table the instrument holds: slice n (1 to 4) as an LPW read gets it (byte 0 =
  // n, six 17-byte entries), as the last write of its block left it; at the start 500000 + channel
  // and 490000, enabled.
  std::string LpwSlice(int n) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    return LpwSliceLocked(n);
  }
  // Whether an accepted CONNECT is followed by the data connection (default yes).
  void SetConnectBack(bool on) { FConnectBack = on; }
  // Connect back from another address than the request port's (default: the same).
  void SetDataFromIp(const std::string& ip) { FDataFromIp = ip; }
  // Slot bytes of the answer to 0x85 0x42 0x01 (16 bytes).
  void SetUserSlots(const std::string& slots) { FSlots = slots; }
  void SetHardFeature(uint32_t word) { FHardFeature = word; }
  int UserID() const { return FUser; }
  size_t ItemsSent() const { return FSent; }
  bool DataConnected() const { return FDataFd.load() >= 0; }
  bool WaitDataConnected(bool state, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (DataConnected() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return DataConnected() == state;
  }
  bool WaitItems(size_t n, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (FSent >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FSent >= n;
  }
  // Closes the data connection as an instrument that drops it would.
  void DropData() { StopData(); }
  // Sends raw bytes on the data connection (from the test's thread).
  bool SendData(const std::string& bytes) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    const int fd = FDataFd.load();
    return fd >= 0 && WriteAll(fd, bytes);
  }
  // The next item the stream sends (record or block), for tests that build them.
  std::string NextItem() {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    return MakeItem();
  }

 private:
  static int Listen(const std::string& ip, uint16_t port) {
    const int fd = BindTcp(ip, port, nullptr);
    if (fd < 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits for fd readable or the stop pipe; false on stop or time-out.
  bool WaitReadable(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    return ::poll(p, 2, ms) > 0 && !p[1].revents && p[0].revents;
  }

  void AcceptLoop() {
    while (FRunning) {
      {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [&] { return !FFrozen || !FRunning; });
      }
      if (!WaitReadable(FListen, 1000)) continue;
      if (FFrozen) continue;  // frozen while waiting: the connection stays queued
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      const uint64_t ticket = FAccepted++;
      FThreads.emplace_back([this, fd, ticket] {
        HandleRequest(fd, ticket);
        ::close(fd);
      });
    }
  }

  // Reads one request: connection requests end with CR LF, CMD requests carry their length.
  bool ReadRequest(int fd, std::string& req) {
    for (;;) {
      if (req.size() >= 8 && req.compare(0, 4, "CMD.") == 0) {
        const size_t head = (req.size() > 8 && req[8] == ' ') ? 9 : 16;  // without / with address
        if (req.size() > head) {
          const size_t need = head + 1 + static_cast<unsigned char>(req[head]);
          if (req.size() >= need) return true;
        }
      } else if (req.size() >= 2 && req.compare(req.size() - 2, 2, "\r\n") == 0) {
        return true;
      }
      if (!WaitReadable(fd, 5000)) return false;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  std::string NextAnswer(const std::string& kind, int user) {
    std::lock_guard<std::mutex> g(FLock);
    auto& q = FScript[kind];
    if (q.empty()) return kind == "TRYBABY" && !FLoggedOn.count(user) ? "no" : "ok";
    std::string a = q.front();
    q.pop_front();
    return a;
  }

  // Places: a request is acted on once every request accepted before it has been.
  struct TTurn {
    LanEmulator* self;
    uint64_t ticket;
    bool waited = false;
    bool done = false;
    void Wait() {
      if (!self->FPlaces || waited) return;
      waited = true;
      std::unique_lock<std::mutex> g(self->FLock);
      self->FChanged.wait(g, [&] { return self->FServed == ticket || !self->FRunning; });
    }
    // The next request's turn: this one has been acted on.
    void End() {
      if (!self->FPlaces || done) return;
      Wait();
      done = true;
      {
        std::lock_guard<std::mutex> g(self->FLock);
        ++self->FServed;
      }
      self->FChanged.notify_all();
    }
    ~TTurn() { End(); }
  };
  static std::string AnnouncedIp(const std::string& req) {
    return std::to_string(static_cast<unsigned char>(req[8])) + "." + std::to_string(static_cast<unsigned char>(req[9])) +
           "." + std::to_string(static_cast<unsigned char>(req[10])) + "." +
           std::to_string(static_cast<unsigned char>(req[11]));
  }
  static uint16_t AnnouncedPort(const std::string& req) {
    return static_cast<uint16_t>((static_cast<unsigned char>(req[13]) << 8) | static_cast<unsigned char>(req[14]));
  }
  // A granted CONNECT takes its place; 0 when it is taken (the answer becomes "ab" + places).
  int TakeRequestedPlace(int requestUser, const std::string& req, std::string& answer) {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& p : FPlace)
      if (p.Ip == AnnouncedIp(req) && p.Port == AnnouncedPort(req)) {
        answer = "sv";  // this client is logged on already
        return 0;
      }
    int user = requestUser;
    if (user == 0)
      for (int i = 0; i < 4 && user == 0; ++i)
        if (FPlace[i].Ip.empty()) user = i + 1;
    if (user >= 1 && user <= 4 && FPlace[user - 1].Ip.empty()) {
      FPlace[user - 1] = {AnnouncedIp(req), AnnouncedPort(req)};
      return user;
    }
    std::string slots;
    for (const auto& p : FPlace) {
      unsigned a[4] = {};
      if (!p.Ip.empty()) std::sscanf(p.Ip.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
      for (unsigned b : a) slots.push_back(static_cast<char>(b));
    }
    answer = std::string(Raw) + "ab\r\n" + slots;
    return 0;
  }
  static std::string ClientKey(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }
  // Frees the places a DISCONN names; the clients (address:port) whose places it freed.
  std::vector<std::string> FreePlaces(int requestUser, const std::string& req) {
    std::lock_guard<std::mutex> g(FLock);
    const std::string ip = AnnouncedIp(req);
    const uint16_t port = AnnouncedPort(req);
    std::vector<std::string> freed;
    auto free = [&](TPlace& p) {
      freed.push_back(ClientKey(p.Ip, p.Port));
      p = {};
    };
    if (requestUser != 0) {
      auto& p = FPlace[requestUser - 1];
      if (p.Ip == ip) free(p);
      return freed;
    }
    for (auto& p : FPlace)
      if (p.Ip == ip && p.Port == port) free(p);
    if (freed.empty())
      for (auto& p : FPlace)
        if (p.Ip == ip) free(p);
    return freed;
  }
  // A data connection to a client, from the address the instrument sends its data from; -1 when
  // the client does not take it.
  int ConnectData(const std::string& ip, uint16_t port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, (FDataFromIp.empty() ? FIp : FDataFromIp).c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // While places are kept, a client logged on beside the one the stream goes to gets a data
  // connection of its own that carries nothing, so that neither loses its connection.
  void OpenSide(const std::string& ip, uint16_t port) {
    const int fd = ConnectData(ip, port);
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(FLock);
    int& side = FSideFds[ClientKey(ip, port)];
    if (side > 0) ::close(side);
    side = fd;
  }

  // A TRYBABY while places are kept: whether the place it names is held by its address and port.
  std::string PlaceTest(int requestUser, const std::string& req) {
    std::lock_guard<std::mutex> g(FLock);
    for (int i = 0; i < 4; ++i)
      if ((requestUser == 0 || requestUser == i + 1) && FPlace[i].Ip == AnnouncedIp(req) && FPlace[i].Port == AnnouncedPort(req))
        return "ok";
    return "no";
  }

  void HandleRequest(int fd, uint64_t ticket) {
    TTurn turn{this, ticket};
    std::string req;
    if (!ReadRequest(fd, req)) return;
    const std::string kind = req.compare(0, 3, "CMD") == 0 ? "CMD" : req.substr(0, 7);
    {
      std::lock_guard<std::mutex> g(FLock);
      // A client that went before this request arrived is noted first, whether or not the
      // thread that waits on its connection has woken yet.
      for (auto it = FSilentClients.begin(); it != FSilentClients.end();) {
        pollfd p{it->first, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          FEvents.push_back("gone " + it->second);
          it = FSilentClients.erase(it);
        } else {
          ++it;
        }
      }
      FRequests.push_back(req);
      FEvents.push_back(req);
      const auto& q = FScript[kind];
      if (!q.empty() && q.front() == Silence) FSilentClients[fd] = req;
      FChanged.notify_all();
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(FLock);
      hook = FOnRequest;
    }
    if (hook) hook(kind);
    const int requestUser = req.size() > 7 && req[7] != ' ' ? req[7] - '0' + 1 : 0;
    turn.Wait();
    bool scripted;
    {
      std::lock_guard<std::mutex> g(FLock);
      scripted = !FScript[kind].empty();
    }
    std::string answer = NextAnswer(kind, requestUser);
    if (FPlaces && kind == "TRYBABY" && !scripted && req.size() >= 17) {
      answer = PlaceTest(requestUser, req);
      const int delay = FFreePlaceTestDelay.load();
      if (answer != "ok" && delay < 0) answer = Silence;
      if (answer != "ok" && delay > 0) {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait_for(g, std::chrono::milliseconds(delay), [&] { return !FRunning; });
      }
    }
    if (answer == Hold) {
      std::unique_lock<std::mutex> g(FLock);
      FChanged.wait(g, [&] { return FReleased || !FRunning; });
      if (!FRunning) return;
      answer = FReleaseAnswer;
    }
    int placeUser = 0;
    if (FPlaces && kind == "CONNECT" && answer == "ok" && req.size() >= 17)
      placeUser = TakeRequestedPlace(requestUser, req, answer);
    std::vector<std::string> freed;
    if (FPlaces && kind == "DISCONN" && answer == "ok" && req.size() >= 17) freed = FreePlaces(requestUser, req);
    std::string command;
    if (kind == "CMD") {
      const size_t head = req[8] == ' ' ? 9 : 16;
      command = req.substr(head + 1);
      if (answer == "ok" && command.size() == 10 && command.compare(0, 2, "\x85\x12") == 0 && !FLogin.empty() &&
          command.substr(2) != FLogin)
        answer = "pw";
    }
    if (answer == Silence) {
      WaitReadable(fd, 30000);  // until the client closes (or the emulator stops)
      std::lock_guard<std::mutex> g(FLock);
      if (FSilentClients.erase(fd)) FEvents.push_back("gone " + req);
      FChanged.notify_all();
      return;
    }
    if (answer == CloseIt) return;
    // As an instrument does: the log-off is done before it is answered, so that an opening
    // that follows the answer at once keeps the data connection it gets.
    if (kind == "DISCONN" && answer == "ok") {
      {
        std::lock_guard<std::mutex> g(FLock);
        FLoggedOn.erase(requestUser);
      }
      bool stream = !FPlaces;
      for (const auto& client : freed) {
        std::lock_guard<std::mutex> g(FLock);
        const auto side = FSideFds.find(client);
        if (side != FSideFds.end()) {
          ::close(side->second);
          FSideFds.erase(side);
        } else {
          stream = stream || client == FDataClient;
        }
      }
      if (stream) StopData();
    }
    if (const int late = FAnswerDelay.load(); late > 0) {
      turn.End();
      std::unique_lock<std::mutex> g(FLock);
      if (FChanged.wait_for(g, std::chrono::milliseconds(late), [&] { return !FRunning; })) return;
    }
    if (answer.compare(0, 7, Split) == 0) {
      const std::string a = answer.substr(7) + "\r\n";
      WriteAll(fd, a.substr(0, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WriteAll(fd, a.substr(1));
    } else if (answer.compare(0, 5, Raw) == 0) {
      WriteAll(fd, answer.substr(5));
    } else {
      WriteAll(fd, answer + "\r\n");
    }
    // As an instrument does: the answer first, then the connection back to the announced address.
    if (kind == "CONNECT" && answer == "ok" && FConnectBack) {
      bool side = false;
      if (FPlaces && req.size() >= 17 && DataConnected()) {
        std::lock_guard<std::mutex> g(FLock);
        side = FDataClient != ClientKey(AnnouncedIp(req), AnnouncedPort(req));
      }
      if (side) {
        OpenSide(AnnouncedIp(req), AnnouncedPort(req));
      } else if (req.size() >= 17) {
        FUser = placeUser != 0 ? placeUser : requestUser != 0 ? requestUser : FAssignUser.load();
        {
          std::lock_guard<std::mutex> g(FLock);
          FLoggedOn.insert(FUser);
        }
        const std::string ip = std::to_string(static_cast<unsigned char>(req[8])) + "." +
                               std::to_string(static_cast<unsigned char>(req[9])) + "." +
                               std::to_string(static_cast<unsigned char>(req[10])) + "." +
                               std::to_string(static_cast<unsigned char>(req[11]));
        const uint16_t port = static_cast<uint16_t>((static_cast<unsigned char>(req[13]) << 8) |
                                                    static_cast<unsigned char>(req[14]));
        {
          std::lock_guard<std::mutex> g(FLock);
          FDataClient = ClientKey(ip, port);
        }
        StartData(ip, port);
      }
    }
    if (kind == "CMD" && answer == "ok") AnswerCommand(command);
    // Lets the client read the answer before the close.
    WaitReadable(fd, 2000);
  }

  std::string LpwSliceLocked(int n) {
    if (FLpw[n - 1].empty()) {
      std::string b(1, static_cast<char>(n));
      for (int i = 0; i < 6; ++i) {
        b += EspDoubles({500000.0 + (n - 1) * 6 + i + 1, 490000.0});
        b.push_back('\x01');
      }
      FLpw[n - 1] = b;
    }
    return FLpw[n - 1].substr(0, 103);
  }
  void AnswerCommand(const std::string& c) {
    if (FGen == Generation::ESP && c.size() == 1 && (c[0] == 0x01 || c[0] == 0x00 || c[0] == '\x80')) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      const int fd = FDataFd.load();
      if (fd >= 0) WriteAll(fd, EspVersion());
    }
    if (FGen == Generation::ColdFire && c.size() == 1 && (c[0] == 0x01 || c[0] == '\x81')) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      const int fd = FDataFd.load();
      if (fd >= 0 && !FColdFireVersion.empty())
        WriteAll(fd, NextBlock(CfFrame(std::string("\x70\x01", 2) + "VERSION " + FColdFireVersion), 0x08));
    }
    // The calibration table: a block written (ESP 0x85 '%' 'b' n, ColdFire 0x85 '#' and its
    // address), a slice read (ESP 0x85 'E' 'b' n, answered as an NVS block; ColdFire 0x03 n).
    if (c.size() == 132 && c.compare(0, 3, "\x85\x25\x62") == 0 && c[3] >= 1 && c[3] <= 4) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      FLpw[c[3] - 1] = c.substr(4);
    }
    if (c.size() == 134 && c.compare(0, 2, "\x85\x23") == 0) {
      const uint32_t address = (static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 16) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(c[4])) << 8) | static_cast<uint8_t>(c[5]);
      const uint32_t block = (address - 0x7E000) / 128;
      if (address >= 0x7E080 && block >= 1 && block <= 4) {
        std::lock_guard<std::mutex> g(FDataWriteLock);
        FLpw[block - 1] = c.substr(6);
      }
    }
    if (FGen == Generation::ESP && c.size() == 4 && c.compare(0, 3, "\x85\x45\x62") == 0 && c[3] >= 1 && c[3] <= 4) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      const int fd = FDataFd.load();
      const std::string payload = EspPayload(LpwSliceLocked(c[3]));
      if (fd >= 0)
        WriteAll(fd, EspRecord('x', static_cast<uint16_t>((c[3] << 8) | 'b'), payload, NextPtr(payload.size() / 8), FUser));
    }
    if (FGen == Generation::ColdFire && c.size() == 2 && c[0] == 0x03 && c[1] >= 1 && c[1] <= 4) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      const int fd = FDataFd.load();
      if (fd >= 0) WriteAll(fd, NextBlock(CfFrame(std::string("\x79\x02", 2) + LpwSliceLocked(c[1])), 0x08));
    }
    if (FAnswerCalibrationWrites && FGen == Generation::ColdFire && c.compare(0, 2, "\x85\x23") == 0) {
      std::lock_guard<std::mutex> g(FDataWriteLock);
      const int fd = FDataFd.load();
      if (fd >= 0) WriteAll(fd, NextBlock(CfFrame(std::string("\x79\x01", 2) + std::string(96, '\0')), 0x08));
    }
    if (c == std::string("\x85\x42\x01", 3)) SendTools(FSlots);
    if (c == std::string("\x85\x45\x69\x05", 4)) {
      std::string w;
      PutLE(w, FHardFeature, 4);
      if (FGen == Generation::ESP) {
        // As firmware 1.14 answers: an NVS record of kind 'i', page 5.
        std::lock_guard<std::mutex> g(FDataWriteLock);
        const int fd = FDataFd.load();
        const std::string payload = EspPayload(w);
        if (fd >= 0) WriteAll(fd, EspRecord('x', static_cast<uint16_t>((5 << 8) | 'i'), payload, NextPtr(payload.size() / 8), FUser));
      } else {
        SendTools(w);
      }
    }
  }
  void SendTools(const std::string& payload) {
    std::lock_guard<std::mutex> g(FDataWriteLock);
    const int fd = FDataFd.load();
    if (fd < 0) return;
    if (FGen == Generation::ESP)
      WriteAll(fd, EspRecord('q', 0, EspPayload(payload), NextPtr(EspPayload(payload).size() / 8), FUser));
    else
      WriteAll(fd, NextBlock(payload, 0x02 | 0x08));
  }

  uint32_t NextPtr(size_t values) {
    const uint32_t p = FPtr;
    FPtr = (FPtr + 4 + 2 * static_cast<uint32_t>(values)) & 0x1FFFF;
    return p;
  }
  std::string NextBlock(const std::string& payload, uint32_t flags) {
    FAddress = (FAddress + static_cast<uint32_t>(payload.size())) & 0xFFFFF;
    const uint32_t write = (static_cast<uint32_t>(FUser - 1) << 17) | (FAddress & 0x1FFFF);
    return CfBlock(payload, flags, write, FAddress);
  }
  // The version message an ESP instrument sends first and on every version command.
  std::string EspVersion() {
    unsigned a[4] = {};
    std::sscanf(FIp.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
    char ip[9];
    std::snprintf(ip, sizeof ip, "%02X%02X%02X%02X", a[3], a[2], a[1], a[0]);
    const std::string text = "ZRA2 / 2A " + std::to_string(FUser.load()) + " / FW: ZRA2-1.14 240826 / HW: 3.1 / IP: " + ip;
    return EspRecord('p', 0x7001, EspPayload(text), NextPtr(EspPayload(text).size() / 8), FUser);
  }
  std::string MakeItem() {
    ++FCounter;
    if (FGen == Generation::ESP) {
      if (FCounter == 1) return EspVersion();
      std::vector<double> v;
      for (int i = 0; i < FValues; ++i) v.push_back(static_cast<double>(FCounter) + i / 10.0);
      // The interval index whose interval is the stream's rate; the FPGA time moves by it.
      static constexpr int kIntervals[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
      int index = 0;
      while (index < 9 && kIntervals[index] < FIntervalMs.load()) ++index;
      // Firmware 1.14 stamps the end of each interval: one below the grid.
      const uint32_t t = static_cast<uint32_t>((FCounter * kIntervals[index] + 19999) % 20000);
      std::string item = FCounter == FLeaveOut.load()
                             ? std::string()
                             : EspRecord(static_cast<uint8_t>(index), static_cast<uint16_t>(t), EspDoubles(v), NextPtr(v.size()), FUser);
      const int every = FTimestampEvery.load();
      if (every > 0 && FCounter % static_cast<uint64_t>(every) == 0) {
        std::string stamp;
        PutBE(stamp, static_cast<uint32_t>(FCounter / static_cast<uint64_t>(every) * 10));
        item += EspRecord('p', 0x7016, EspPayload(stamp), NextPtr(EspPayload(stamp).size() / 8), FUser);
      }
      return item;
    }
    if (FCounter == 1 && !FColdFireVersion.empty() && FColdFireVersionFirst)
      return NextBlock(CfFrame(std::string("\x70\x01", 2) + "VERSION " + FColdFireVersion), 0x08);
    if (FColdFireMeasuring) {
      // Exponent 16 and the counter in the mantissa: a phase that rises with every
      // measurement and never wraps.
      std::string payload("\x09\x00", 2);
      for (int i = 0; i < FValues; ++i) {
        payload += std::string("\x00\x00", 2);
        PutBE(payload, static_cast<uint32_t>(FCounter * 16 + static_cast<uint64_t>(i)));
        payload.push_back('\x00');
      }
      std::string out = NextBlock(CfFrame(payload), 0x08);
      const int every = FTimestampEvery.load();
      if (every > 0 && FCounter % static_cast<uint64_t>(every) == 0) {
        std::string stamp("\x70\x16", 2);
        PutBE(stamp, static_cast<uint32_t>(FCounter / static_cast<uint64_t>(every) * 10));
        out += NextBlock(CfFrame(stamp), 0x08);
      }
      return out;
    }
    std::string payload = "\x70\x30" + std::string("m") + std::to_string(FCounter);
    return NextBlock(CfFrame(payload), 0x08);
  }

  void StartData(const std::string& ip, uint16_t port) {
    std::lock_guard<std::recursive_mutex> control(FDataControl);
    StopData();
    const int fd = ConnectData(ip, port);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FDataFd = fd;
    FDataStop = false;
    FData = std::thread([this, fd] { StreamLoop(fd); });
  }
  void StopData() {
    std::lock_guard<std::recursive_mutex> control(FDataControl);
    {
      std::lock_guard<std::mutex> g(FDataLock);
      FDataStop = true;
    }
    FDataCv.notify_all();
    if (FData.joinable()) FData.join();
    std::lock_guard<std::mutex> g(FDataWriteLock);
    const int fd = FDataFd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  void StreamLoop(int fd) {
    // The first item right away, so that the peer learns the generation.
    for (;;) {
      {
        std::lock_guard<std::mutex> g(FDataWriteLock);
        if (!FSilent && !FFrozen && FIntervalMs > 0) {
          if (!WriteAll(fd, MakeItem())) return;
          ++FSent;
        }
      }
      std::unique_lock<std::mutex> g(FDataLock);
      if (FDataCv.wait_for(g, std::chrono::milliseconds(FIntervalMs.load() > 0 ? FIntervalMs.load() : 50), [&] { return FDataStop; }))
        return;
    }
  }

  const Generation FGen;
  std::string FIp;
  int FListen = -1;
  int FStopPipe[2] = {-1, -1};
  std::atomic<bool> FRunning{false};
  std::thread FAccept;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::thread> FThreads;                    // FLock
  std::map<std::string, std::deque<std::string>> FScript;  // FLock
  std::vector<std::string> FRequests;                   // FLock
  std::vector<std::string> FEvents;                     // FLock
  std::map<int, std::string> FSilentClients;            // FLock: connections kept silent, by socket
  bool FReleased = false;                               // FLock
  std::function<void(const std::string&)> FOnRequest;   // FLock
  std::string FReleaseAnswer;                           // FLock
  std::string FLogin;
  std::atomic<int> FIntervalMs{10};
  std::atomic<int> FValues{4};
  std::atomic<int> FTimestampEvery{0};
  std::atomic<bool> FColdFireMeasuring{false};
  std::atomic<uint64_t> FLeaveOut{0};
  std::atomic<bool> FSilent{false};   // written under FDataWriteLock
  std::atomic<bool> FFrozen{false};   // written under FDataWriteLock and FLock
  std::set<int> FLoggedOn;            // FLock
  std::atomic<bool> FPlaces{false};
  std::atomic<int> FFreePlaceTestDelay{0};
  std::atomic<int> FAnswerDelay{0};
  struct TPlace {
    std::string Ip;  // empty: free
    uint16_t Port = 0;
  };
  TPlace FPlace[4];          // FLock
  std::string FDataClient;              // FLock: address:port the stream went to last
  std::map<std::string, int> FSideFds;  // FLock: the other clients' data connections
  uint64_t FAccepted = 0;    // FLock
  uint64_t FServed = 0;      // FLock
  std::atomic<int> FAssignUser{1};
  std::atomic<bool> FConnectBack{true};
  std::atomic<bool> FAnswerCalibrationWrites{false};
  std::string FColdFireVersion;  // FDataWriteLock
  std::atomic<bool> FColdFireVersionFirst{true};
  std::string FLpw[4];           // FDataWriteLock; the table's blocks, empty: as at the start
  std::string FDataFromIp;
  std::string FSlots = std::string("\x7F\x00\x00\x01", 4) + std::string(12, '\0');
  uint32_t FHardFeature = 0x1234;
  std::atomic<int> FUser{1};
  std::atomic<size_t> FSent{0};
  std::atomic<int> FDataFd{-1};
  std::recursive_mutex FDataControl;  // one start or stop of the data connection at a time
  std::thread FData;                   // FDataControl
  std::mutex FDataLock;
  std::condition_variable FDataCv;
  bool FDataStop = false;  // FDataLock
  std::mutex FDataWriteLock;
  uint32_t FPtr = 0, FAddress = 0;  // FDataWriteLock
  uint64_t FCounter = 0;             // FDataWriteLock
};

}  // namespace qv::rig
