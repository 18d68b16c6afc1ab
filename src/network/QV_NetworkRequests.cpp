// The request protocol on the instrument's command port: the bytes of each request, one exchange
// per request (connect, write, read one answer, close), the log-on (StartData), the log-off
// (StopData), the test (TestDataConnected) and the commands (SendServerCmd, ReadHardFeature) with
// the error each outcome leaves on the device, the process-wide list of missing log-offs, the
// process-wide count of log-offs under way, by instrument, for which a new log-on waits, the
// log-ons whose answer is read on after their opening ended (each on a thread the unit owns),
// and the list of this process's devices (whose places an old log-off must not name).
//
// Locks. Exchanges run on application threads, on the data connection's thread (the log-off after
// an unexpected close) and on workers (hardware feature, test). Each exchange's socket is listed
// under FSocketsLock so that Interrupt can abort it; FStateLock guards the announced address and
// the texts; the missing list, the log-offs under way (also for an opening's wait, which
// Interrupt wakes), the late log-ons and the device list have a lock each; the late log-ons'
// lock is taken before the log-offs' lock, the device list's before a device's FDataLock, and
// none of them with another device lock held. No lock is held across network I/O; one
// command at a time is kept by the FManagementBusy flag, which a log-off does not wait for.
#include "network/QV_NetworkDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "platform/Socket.h"

namespace qv {

namespace {

// The process-wide missing log-offs. Each entry remembers its instrument, so that a refused
// log-on only ever repeats the log-off of the same instrument; logs show the entry text alone.
struct TMissingLogOff {
  std::string Device;  // the instrument's IPv4 address
  std::string Entry;   // "UserID=<n>Port=<hhhh>"
};
std::mutex* gMissingLock = nullptr;
std::vector<TMissingLogOff>* gMissing = nullptr;

// The log-offs under way, by instrument address: a new log-on of the same instrument waits for
// them, or the instrument may refuse it for the slot the old one still holds.
struct TLogOffs {
  std::mutex Lock;
  std::condition_variable Done;  // notified when one ends and on every device's Interrupt
  std::map<std::string, int> Running;  // Lock
  // Log-ons whose answer is still read after their opening ended (TLateLogOn), by instrument.
  std::map<std::string, int> Pending;  // Lock
};
TLogOffs* gLogOffs = nullptr;

void CountLogOffs(std::map<std::string, int> TLogOffs::*which, const std::string& device, int delta) {
  if (!gLogOffs) return;
  {
    std::lock_guard<std::mutex> lock(gLogOffs->Lock);
    auto& counts = gLogOffs->*which;
    if ((counts[device] += delta) <= 0) counts.erase(device);
  }
  gLogOffs->Done.notify_all();
}

// A log-on whose answer had not come when its opening ended (closed, or out of time): the
// instrument may still grant it. Its connection is read on for a bounded time by a thread of
// its own, which logs the place off only when the answer grants it. A log-off sent before the
// answer names a place that may never be ours: refused, or its user and port belonging to
// another client, the instrument would log off another user. The unit owns these threads, so
// that a source may go meanwhile; the unload aborts and joins them.
struct TLateLogOn {
  std::shared_ptr<TSocket> Connect;  // the CONNECT's connection
  std::shared_ptr<TSocket> LogOff;   // gLate->Lock; the DISCONN's while it runs
  std::thread Thread;
  std::atomic<bool> Ended{false};
};
struct TLateLogOns {
  std::mutex Lock;
  bool Closing = false;                          // Lock: the unload has begun
  std::list<std::unique_ptr<TLateLogOn>> Items;  // Lock
};
TLateLogOns* gLate = nullptr;

// The devices of this process, so that an old log-off is never repeated for a place that one of
// them holds now: the instrument tells places apart by user and address alone, and every source
// and process of this host shares the address.
std::mutex* gDevicesLock = nullptr;
std::vector<const TQV_NetworkDevice*>* gDevices = nullptr;  // gDevicesLock

// What the thread of a late log-on needs; nothing of the device, which may go first.
struct TLateLogOnJob {
  std::string Device;  // the instrument's address
  uint16_t CommandPort = 1024;
  int Logger = 0;
  std::string Raw;          // the answer's bytes read so far
  TLanRequest LogOff;       // the DISCONN of this log-on: its user and its port
  uint8_t User = 255;       // the user the CONNECT named
  std::string Entry;        // remembered when the log-off of a granted place does not get through
  uint32_t AnswerMs = 0;    // how long the answer is awaited
  uint32_t LogOffMs = 0;    // connect and answer time of the log-off
};

// "Command (<hex>) failed" shows at most the first 10 bytes.
std::string ShortCommandHex(std::string_view command) {
  if (command.size() >= 11) return TQV_BaseDevice::CommandToLogText(command.substr(0, 10)) + "...";
  return TQV_BaseDevice::CommandToLogText(command);
}

}  // namespace

void InitializeNetworkUnit() {
  if (gMissingLock) return;
  gMissingLock = new std::mutex;
  gMissing = new std::vector<TMissingLogOff>;
  gLogOffs = new TLogOffs;
  gLate = new TLateLogOns;
  gDevicesLock = new std::mutex;
  gDevices = new std::vector<const TQV_NetworkDevice*>;
}

void FinalizeNetworkUnit() {
  if (gLate) {
    std::list<std::unique_ptr<TLateLogOn>> items;
    {
      std::lock_guard<std::mutex> lock(gLate->Lock);
      gLate->Closing = true;
      for (auto& item : gLate->Items) {
        item->Connect->Abort();
        if (item->LogOff) item->LogOff->Abort();
      }
      items.swap(gLate->Items);
    }
    for (auto& item : items) item->Thread.join();
    delete gLate;
    gLate = nullptr;
  }
  delete gDevices;
  gDevices = nullptr;
  delete gDevicesLock;
  gDevicesLock = nullptr;
  delete gLogOffs;
  gLogOffs = nullptr;
  delete gMissing;
  gMissing = nullptr;
  delete gMissingLock;
  gMissingLock = nullptr;
}

std::vector<std::string> MissingLogOffs() {
  std::vector<std::string> result;
  if (!gMissingLock) return result;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing) result.push_back(m.Entry);
  return result;
}

std::vector<std::string> MissingLogOffs(const std::string& device) {
  std::vector<std::string> result;
  if (!gMissingLock) return result;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing)
    if (m.Device == device) result.push_back(m.Entry);
  return result;
}

void AddMissingLogOff(const std::string& entry, const std::string& device) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  // A place has one holder: an older entry of the same place is out of date.
  const std::string user = entry.substr(0, entry.find("Port"));
  auto& list = *gMissing;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const TMissingLogOff& m) {
                              return m.Device == device && m.Entry.compare(0, user.size() + 4, user + "Port") == 0;
                            }),
             list.end());
  list.push_back({device, entry});
}

void ForgetMissingLogOffs(uint8_t user, const std::string& device) {
  if (!gMissingLock) return;
  const std::string prefix = "UserID=" + std::to_string(user) + "Port";
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const TMissingLogOff& m) { return m.Device == device && m.Entry.compare(0, prefix.size(), prefix) == 0; }),
             list.end());
}

size_t LateLogOnsRunning() {
  if (!gLate) return 0;
  std::lock_guard<std::mutex> lock(gLate->Lock);
  size_t n = 0;
  for (const auto& item : gLate->Items) n += !item->Ended.load();
  return n;
}

void TQV_NetworkDevice::ListDevice(bool add) {
  if (!gDevicesLock) return;
  std::lock_guard<std::mutex> lock(*gDevicesLock);
  auto& v = *gDevices;
  if (add)
    v.push_back(this);
  else
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

bool TQV_NetworkDevice::HoldsPlace(uint8_t user) const {
  return LogOnUser() == user && (GetPortIsOpened() || DataConnected());
}

bool TQV_NetworkDevice::PlaceHeldInProcess(uint8_t user) const {
  if (!gDevicesLock) return false;
  std::lock_guard<std::mutex> lock(*gDevicesLock);
  for (const TQV_NetworkDevice* d : *gDevices)
    if (d != this && d->FIPAddress == FIPAddress && d->HoldsPlace(user)) return true;
  return false;
}

TQV_NetworkDevice::TLogOffScope::TLogOffScope(const std::string& device) : FDevice(device) {
  CountLogOffs(&TLogOffs::Running, FDevice, 1);
}

TQV_NetworkDevice::TLogOffScope::~TLogOffScope() { CountLogOffs(&TLogOffs::Running, FDevice, -1); }

void WakeLogOffWaiters() {
  if (!gLogOffs) return;
  // Taken once so that a waiter between its check and its wait cannot miss the wake-up.
  { std::lock_guard<std::mutex> lock(gLogOffs->Lock); }
  gLogOffs->Done.notify_all();
}

bool TQV_NetworkDevice::WaitForLogOffs(uint64_t generation) {
  if (!gLogOffs) return true;
  std::unique_lock<std::mutex> lock(gLogOffs->Lock);
  auto running = [&] { return gLogOffs->Running.count(FIPAddress) != 0; };
  auto pending = [&] { return gLogOffs->Pending.count(FIPAddress) != 0; };
  if (running() || pending()) {
    Log(LoggerNo(), Label() + ".OpenPort: wait for the log-off of another connection to " + FDeviceName);
    FWaitingForLogOff = true;
    // A log-off ends within its own time-outs; the bound only guards against one that does not.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(LogOffWaitMs());
    // The instrument serves this log-on after an earlier one whose answer is still awaited: a
    // grant of that one, not yet given back, would refuse this one. An instrument that has not
    // answered it within a log-on's answer time would not answer this one either.
    const auto pendingEnd = start + std::chrono::milliseconds(ConnectAnswerMs.load());
    for (;;) {
      if (Interrupted(generation)) break;
      const auto now = std::chrono::steady_clock::now();
      const bool waitPending = pending() && now < pendingEnd;
      if (!running() && !waitPending) break;
      if (now >= end) {
        LogError(LoggerNo(), Label() + ".OpenPort: the other log-off from " + FDeviceName + " has not ended -> go on");
        break;
      }
      gLogOffs->Done.wait_until(lock, waitPending ? std::min(end, pendingEnd) : end);
    }
    FWaitingForLogOff = false;
  }
  return !Interrupted(generation);
}

namespace {
bool KnownUser(uint8_t user) { return user >= 1 && user <= 10; }
// The user of an entry "UserID=<n>Port=<hhhh>"; 255 when it names none.
uint8_t EntryUser(const std::string& entry) {
  if (entry.compare(0, 7, "UserID=") != 0) return 255;
  int user = 0;
  size_t i = 7;
  for (; i < entry.size() && i < 10 && entry[i] >= '0' && entry[i] <= '9'; ++i) user = user * 10 + (entry[i] - '0');
  return i > 7 && KnownUser(static_cast<uint8_t>(user)) ? static_cast<uint8_t>(user) : 255;
}
}  // namespace

uint8_t TQV_NetworkDevice::LogOnUser() const {
  const uint8_t given = GetCFUserID();
  return KnownUser(given) ? given : FConnectUser.load();
}

void TQV_NetworkDevice::RememberMissingLogOff(const std::string& where) {
  if (GetResetCmdSent()) return;  // a reset instrument has forgotten every log-on
  const uint8_t user = LogOnUser();
  const std::string entry = "UserID=" + D(user) + "Port=" + IntToHex(FServerPort.load(), 4);
  if (!KnownUser(user)) {
    // A refused log-on looks entries up by the user it asked for: one without a user would
    // never be found, and a log-off without a user and with an old port is never sent.
    LogError(LoggerNo(), "TQV_NetworkDevice." + where + " missing disconnect " + entry + " not kept: user unknown");
    return;
  }
  AddMissingLogOff(entry, FIPAddress);
  LogError(LoggerNo(), "TQV_NetworkDevice." + where + " added missing disconnect " + entry);
}

namespace {
void RunLateLogOn(TLateLogOn& item, TLateLogOnJob job) {
  const std::string label = "TQV_NetworkDevice.LateLogOn: ";
  TSocket& s = *item.Connect;
  std::string raw = std::move(job.Raw);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(job.AnswerMs);
  while (raw.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || s.Read(raw, 64, static_cast<uint32_t>(left.count())) != TSocketStatus::Ok) break;
  }
  s.Close();
  const size_t crlf = raw.find("\r\n");
  const std::string answer = crlf == std::string::npos ? std::string() : raw.substr(0, crlf);
  // "sv": the instrument holds a place for this client already.
  const bool granted = answer == "ok" || answer == "sv";
  if (!granted) {
    // Refused, or no answer in time: no place of ours to give back. A place the instrument
    // grants even later stays taken; a log-off without its answer could log off another user.
    Log(job.Logger, label + job.Device + " " + (answer.empty() ? std::string("no answer") : "answer " + answer) +
                        " -> no log-off");
    CountLogOffs(&TLogOffs::Pending, job.Device, -1);
    item.Ended = true;
    return;
  }
  // Counted as a log-off before it stops counting as awaited: an opening of the instrument that
  // waits for either never finds neither in between.
  CountLogOffs(&TLogOffs::Running, job.Device, 1);
  CountLogOffs(&TLogOffs::Pending, job.Device, -1);
  Log(job.Logger, label + job.Device + " answer " + answer + " -> " + job.LogOff.Text);
  if (KnownUser(job.User)) ForgetMissingLogOffs(job.User, job.Device);  // the place is ours now
  auto off = std::make_shared<TSocket>();
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(gLate->Lock);
    if (!gLate->Closing) {
      item.LogOff = off;
      started = true;
    }
  }
  std::string reply;
  bool ok = false;
  if (started && off->Connect(job.Device, job.CommandPort, job.LogOffMs)) {
    LogWrite(job.Logger + 1, "{" + job.LogOff.Text + "}");
    ok = off->WriteAll(job.LogOff.Bytes, job.LogOffMs) == TSocketStatus::Ok &&
         off->ReadLine(reply, job.LogOffMs) == TSocketStatus::Ok && reply == "ok";
    LogWrite(job.Logger + 1, "-> " + ReplaceLineBreaks(reply, ' '));
  }
  off->Close();
  if (ok) {
    Log(job.Logger, label + job.Device + " log-off successful");
    if (KnownUser(job.User)) ForgetMissingLogOffs(job.User, job.Device);
  } else if (KnownUser(job.User) && !job.Entry.empty()) {
    AddMissingLogOff(job.Entry, job.Device);
    LogError(job.Logger, label + job.Device + " added missing disconnect " + job.Entry);
  } else {
    LogError(job.Logger, label + job.Device + " log-off failed: " + (reply.empty() ? "no answer" : reply));
  }
  CountLogOffs(&TLogOffs::Running, job.Device, -1);
  item.Ended = true;
}
}  // namespace

bool TQV_NetworkDevice::HandOverLateLogOn(TExchange& x) {
  if (!x.Unanswered || !gLate || x.Request.Bytes.size() < 8) return false;
  TLateLogOnJob job;
  job.Device = FIPAddress;
  job.CommandPort = FCommandPort;
  job.Logger = LoggerNo();
  job.Raw = x.Raw;
  // The same user character and address as the log-on: the place it was granted, if so.
  job.LogOff = {"DISCONN" + x.Request.Bytes.substr(7), "DISCONN" + x.Request.Text.substr(std::min<size_t>(7, x.Request.Text.size()))};
  job.User = FConnectUser.load();
  if (KnownUser(job.User) && !GetResetCmdSent())
    job.Entry = "UserID=" + D(job.User) + "Port=" + IntToHex(FServerPort.load(), 4);
  job.AnswerMs = LateAnswerMs.load();
  job.LogOffMs = std::max(InterruptedLogOffMs, std::min(RequestConnectMs.load(), AnswerMs.load()));
  auto item = std::make_unique<TLateLogOn>();
  item->Connect = std::move(x.Unanswered);
  item->Connect->Resume();  // no longer listed for the device's interrupts
  TLateLogOn& ref = *item;
  std::lock_guard<std::mutex> lock(gLate->Lock);
  if (gLate->Closing) return false;
  // Ended ones are joined here, so that the list holds only those that run.
  for (auto it = gLate->Items.begin(); it != gLate->Items.end();) {
    if ((*it)->Ended.load()) {
      (*it)->Thread.join();
      it = gLate->Items.erase(it);
    } else {
      ++it;
    }
  }
  CountLogOffs(&TLogOffs::Pending, FIPAddress, 1);
  try {
    ref.Thread = std::thread([&ref, job = std::move(job)]() mutable {
      try {
        RunLateLogOn(ref, std::move(job));
      } catch (const std::exception& e) {
        LogException(job.Logger, "TQV_NetworkDevice.LateLogOn failed", e);
        ref.Ended = true;
      }
    });
  } catch (const std::exception& e) {
    CountLogOffs(&TLogOffs::Pending, FIPAddress, -1);
    LogException(LoggerNo(), Label() + ".LateLogOn not started", e);
    return false;
  }
  gLate->Items.push_back(std::move(item));
  Log(LoggerNo(), Label() + ".OpenPort: CONNECT not answered -> answer awaited before any log-off");
  return true;
}

std::string TQV_NetworkDevice::GetRequestAddress() const { return RequestAddress(FServerPort.load()); }

std::string TQV_NetworkDevice::RequestAddress(uint16_t port) const {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FServerIPBytes.size() != 4) return {};
  return FServerIPBytes + ":" + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
}

void TQV_NetworkDevice::SetServerIP(const std::string& ip) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FServerIP = ip;
  if (FServerIPforPeer.empty()) {
    FServerIPBytes = IPv4StrToBytes(ip);
    Log(LoggerNo(), Label() + ".ServerIP: " + ip + " = 0x" + StrToHex(FServerIPBytes));
  } else {
    Log(LoggerNo(), Label() + ".ServerIP - real " + ip + ", peer " + FServerIPforPeer + " = 0x" + StrToHex(FServerIPBytes));
  }
}

void TQV_NetworkDevice::SetServerIPforPeer(const std::string& ip) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (ip == FServerIPforPeer) return;
  if (!FServerIP.empty()) {
    LogError(LoggerNo(), Label() + ".ServerIPforPeer: " + FServerIPforPeer + " failed, ServerIP already set " + FServerIP);
    return;
  }
  FServerIPforPeer = ip;
  FServerIPBytes = IPv4StrToBytes(ip);
  Log(LoggerNo(), Label() + ".ServerIPforPeer: " + ip + " = 0x" + StrToHex(FServerIPBytes));
}

void TQV_NetworkDevice::SetServerPort(uint16_t port) {
  Log(LoggerNo(), Label() + ".SetServerPort: old=" + D(FServerPort.load()) + ", new=" + D(port));
  if (FServerPort.load() == 0) {
    FServerPort = port;
  } else if (port != FServerPort.load()) {
    LogError(LoggerNo(), Label() + ".SetServerPort failed, already running");
  }
}

std::string TQV_NetworkDevice::GetServerAddress() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + D(FServerPort.load());
}

void TQV_NetworkDevice::SetPendingMissingDisconnect(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FPendingMissingDisconnect = entry;
}

TLanRequest TQV_NetworkDevice::BuildConnectRequest(const std::string& token) {
  uint8_t user;
  std::string pending;
  if (token == "CONNECT") {
    user = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
  } else if (token == "DISCONN") {
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      pending.swap(FPendingMissingDisconnect);
    }
    // The repeated log-off of an earlier log-on names that log-on's place. Without a user the
    // instrument would take the old port for no place of ours and log off every place of this
    // host, so an entry without one keeps the current port.
    user = pending.empty() ? LogOnUser() : EntryUser(pending);
    if (!KnownUser(user)) {
      if (!pending.empty()) LogError(LoggerNo(), Label() + ".StopData: missing disconnect " + pending + " names no user");
      pending.clear();
      user = LogOnUser();
    }
  } else {
    user = GetCFUserID();
  }
  const char userChar = KnownUser(user) ? static_cast<char>('0' + user - 1) : ' ';
  const std::string head = token + userChar;
  std::string address;
  uint16_t port = FServerPort.load();
  if (token == "DISCONN" && pending.size() >= 4) {
    // The DISCONN of an earlier log-on carries that log-on's port; the device's own port stays
    // as it is for every other request built meanwhile.
    const std::string hex = HexToStr(pending.substr(pending.size() - 4));
    if (hex.size() == 2) port = static_cast<uint16_t>((static_cast<uint8_t>(hex[0]) << 8) | static_cast<uint8_t>(hex[1]));
  }
  address = RequestAddress(port);
  return {head + address + "\r\n", head + StrToHex(address)};
}

TLanRequest TQV_NetworkDevice::BuildBlockRequest(int32_t value1, int32_t value2, bool flag) {
  const std::string head = flag ? "BLO.... " : "BLK.... ";
  const std::string address = GetRequestAddress();
  std::string bytes = head + address + " ";
  for (int32_t v : {value1, value2})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return {bytes, head + StrToHex(address) + " " + D(value1) + " " + D(value2)};
}

TLanRequest TQV_NetworkDevice::BuildCmdRequest(const std::string& command) {
  const std::string head = "CMD.... ";
  const std::string address = GetRequestAddress();
  const char length = static_cast<char>(command.size() & 0xFF);
  // The length byte comes before the command; the login mask applies to the command itself.
  return {head + address + " " + length + command,
          head + StrToHex(address) + " " + StrToHex(std::string(1, length)) + CommandToLogText(command)};
}

std::string TQV_NetworkDevice::SocketError(int error, const std::string& message) {
  std::string text;
  if (error == 101)
    text = "No connection to network";
  else if (error == 113)
    text = "No connection to network device";
  else
    text = "NetworkDevice.SocketError(" + D(error) + "): " + message;
  LogError(LoggerNo(), "NetworkDevice.SocketError=" + D(error) + " -> " + text);
  return text;
}

TQV_NetworkDevice::TExchange TQV_NetworkDevice::RunExchange(const std::string& op, bool connectAnswer,
                                                            const std::function<void(TSocket&)>& afterConnect,
                                                            const std::function<TLanRequest()>& build,
                                                            const std::function<void()>& beforeWrite, bool logOff,
                                                            bool bounded) {
  TExchange x;
  auto socket = std::make_shared<TSocket>();
  const bool test = op == "TestDataConnected";
  uint32_t connectMs = RequestConnectMs.load();
  uint32_t answerMs = AnswerMs.load();
  {
    std::lock_guard<std::mutex> lock(FSocketsLock);
    FActiveSockets.push_back(socket);
    if (test) FTestSocket = socket;
    // Registered first, checked second: an interrupt either sees the socket or is seen here.
    const bool interrupted = Interrupted(OperationGeneration()) || (test && FTestAbort.load());
    if (interrupted && !logOff) socket->Abort();
    if ((interrupted && logOff) || bounded) {
      connectMs = std::min(connectMs, InterruptedLogOffMs);
      answerMs = std::min(answerMs, InterruptedLogOffMs);
      // Its own short times end it. A closing caller interrupts again while it waits for the
      // opening: such an interrupt before the write would leave a place the instrument grants
      // later taken, one before the answer a place it freed remembered as taken.
      FActiveSockets.pop_back();
    }
  }
  bool keepOpen = false;  // handed on with the exchange (x.Unanswered), which may be moved first
  struct TUnregister {
    TQV_NetworkDevice* self;
    std::shared_ptr<TSocket> socket;
    const bool& keep;
    ~TUnregister() {
      if (!keep) socket->Close();
      std::lock_guard<std::mutex> lock(self->FSocketsLock);
      auto& v = self->FActiveSockets;
      v.erase(std::remove(v.begin(), v.end(), socket), v.end());
      if (self->FTestSocket == socket) self->FTestSocket.reset();
    }
  } unregister{this, socket, keepOpen};

  if (op != "SendServerCmd") Log(LoggerNo(), Label() + "." + op + ": Peer=" + FIPAddress + ":" + D(FCommandPort));
  const std::string interrupted = "interrupted, the connection is being closed";
  if (!socket->Connect(FIPAddress, FCommandPort, connectMs)) {
    x.ConnectErrno = socket->LastErrno();
    x.Interrupted = socket->Aborted();
    x.ConnectText = x.Interrupted ? interrupted : SocketError(socket->LastErrno(), socket->LastErrorText());
    return x;
  }
  x.Connected = true;
  if (afterConnect) afterConnect(*socket);
  x.Request = build();
  // Before the write: the instrument may act on the request before WriteAll returns.
  if (beforeWrite) beforeWrite();
  const TSocketStatus written = socket->WriteAll(x.Request.Bytes, answerMs);
  if (written != TSocketStatus::Ok) {
    x.Kind = written == TSocketStatus::Closed ? TAnswerKind::Closed : TAnswerKind::Error;
    x.Interrupted = written == TSocketStatus::Aborted;
    x.ErrorText = x.Interrupted ? interrupted : ReplaceLineBreaks(socket->LastErrorText(), ' ');
    return x;
  }
  x.Written = true;
  struct TAwaiting {
    std::atomic<bool>& flag;
    ~TAwaiting() { flag = false; }
  } awaiting{FAwaitingConnectAnswer};
  if (connectAnswer) FAwaitingConnectAnswer = true;
  Log(LoggerNo(), Label() + "." + op + " " + x.Request.Text + " -> Warte auf Antwort");
  TSocketStatus status;
  if (connectAnswer) {
    // One answer within the time: the line up to CR LF, after "ab" also the 16 slot bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectAnswerMs.load());
    for (;;) {
      const size_t crlf = x.Raw.find("\r\n");
      if (crlf != std::string::npos && (!StartsWith(x.Raw, "ab") || x.Raw.size() >= crlf + 2 + 16)) {
        status = TSocketStatus::Ok;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        status = TSocketStatus::Timeout;
        break;
      }
      status = socket->Read(x.Raw, 64, static_cast<uint32_t>(left.count()));
      if (status != TSocketStatus::Ok) break;
    }
    const size_t crlf = x.Raw.find("\r\n");
    if (crlf != std::string::npos) {
      x.Answer = x.Raw.substr(0, crlf);
      status = TSocketStatus::Ok;  // a close after a whole answer does not matter
    } else if (status == TSocketStatus::Ok || (status == TSocketStatus::Closed && !x.Raw.empty())) {
      status = TSocketStatus::Timeout;  // bytes without CR LF are no answer
    }
  } else {
    status = socket->ReadLine(x.Answer, answerMs);
  }
  // A log-on whose answer is not known: its connection is kept, for the answer may still come.
  if (connectAnswer && x.Answer.empty() && x.Raw.find("\r\n") == std::string::npos &&
      (status == TSocketStatus::Aborted || status == TSocketStatus::Timeout)) {
    x.Unanswered = socket;
    keepOpen = true;
  }
  if (status == TSocketStatus::Aborted) {
    x.Interrupted = true;
    x.Kind = TAnswerKind::Error;
    x.ErrorText = interrupted;
    Log(LoggerNo(), Label() + "." + op + " " + interrupted);
    return x;
  }
  switch (status) {
    case TSocketStatus::Ok:
      x.Kind = x.Answer == "ok" ? TAnswerKind::Ok
               : x.Answer.empty() ? TAnswerKind::Empty
               : StartsWith(x.Answer, "fe") ? TAnswerKind::Fe
                                            : TAnswerKind::Other;
      break;
    case TSocketStatus::Timeout: x.Kind = TAnswerKind::Empty; break;
    case TSocketStatus::Closed: x.Kind = TAnswerKind::Closed; break;
    default:
      x.Kind = socket->LastErrno() == ECONNRESET ? TAnswerKind::Closed : TAnswerKind::Error;
      x.ErrorText = ReplaceLineBreaks(socket->LastErrorText(), ' ');
  }
  Log(LoggerNo(), Label() + "." + op + " Antwort=" + ReplaceLineBreaks(x.Answer, ' '));
  Log(LoggerNo(), Label() + "." + op + " DisconnectSocket");
  return x;
}

bool TQV_NetworkDevice::StartData() {
  FConnectUnanswered = false;
  TExchange x = RunExchange(
      "StartData", true, [this](TSocket& s) { SetServerIP(s.LocalIP()); },
      [this] {
        FConnectUser = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
        return BuildConnectRequest("CONNECT");
      });
  // Written and not answered (no answer in time, the connection gone, or interrupted): the
  // instrument may act on it still. It is no place of ours until its answer grants it, so its
  // answer is awaited on; what that answer grants is logged off then, and nothing else.
  FConnectUnanswered = x.Written && (x.Kind == TAnswerKind::Empty || x.Kind == TAnswerKind::Closed ||
                                     x.Kind == TAnswerKind::Error);
  if (FConnectUnanswered) HandOverLateLogOn(x);
  LogWrite(LoggerNo() + 1, "{" + x.Request.Text + "}");
  if (!x.Connected) {
    SetLastError(QV_Err_ConnectFailed, x.ConnectText);
    LogError(LoggerNo(), Label() + ".StartData.Connect failed: " + x.ConnectText);
    return false;
  }
  LogWrite(LoggerNo() + 1, "-> " + ReplaceLineBreaks(x.Answer, ' '));
  std::string text;
  TQV_ErrorCode code = 0;
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".StartData successful");
      MarkReceived();
      // The place is ours now: an old log-on's log-off that named it is moot.
      if (KnownUser(FConnectUser.load())) ForgetMissingLogOffs(FConnectUser.load(), FIPAddress);
      return true;
    case TAnswerKind::Empty: code = QV_Err_RequestTimeout; text = "CONNECT-Request timed out"; break;
    case TAnswerKind::Closed:
      code = QV_Err_RequestFailed;
      text = "CONNECT-Request failed: TCP-connection closed";
      LogError(LoggerNo(), Label() + ".StartData failed: " + text);
      break;
    case TAnswerKind::Error:
      code = QV_Err_RequestFailed;
      text = x.ErrorText;
      LogError(LoggerNo(), Label() + ".CONNECT-Request failed: " + text);
      break;
    case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "Please repeat CONNECT-Request(" + x.Answer + ")"; break;
    case TAnswerKind::Other:
      if (StartsWith(x.Answer, "ta")) {
        code = QV_Err_RepeatRequest;
        text = "Please repeat CONNECT-Request(" + x.Answer + ")";
      } else if (x.Answer == "sv") {
        code = QV_Err_AlreadyConnected;
        text = "Already connected";
        LogError(LoggerNo(), Label() + ".StartData failed: already connected");
        FDeviceDisconnectNeccessary = true;
      } else if (x.Answer == "ab") {
        code = QV_TooManyUser;
        const uint8_t requested = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
        const char userChar = x.Request.Bytes.size() > 7 ? x.Request.Bytes[7] : ' ';
        std::string match;
        if (userChar >= '0' && userChar <= '9' && gMissingLock) {
          const std::string prefix = "UserID=" + D(userChar - '0' + 1) + "Port=";
          std::lock_guard<std::mutex> lock(*gMissingLock);
          auto& list = *gMissing;
          size_t index = 0;
          for (auto it = list.begin(); it != list.end(); ++index) {
            if (it->Device == FIPAddress && StartsWith(it->Entry, prefix)) {
              match = it->Entry;
              Log(LoggerNo(), Label() + ".StartData found misssing disconnect " + match);
              it = list.erase(it);
            } else {
              Log(LoggerNo(), Label() + ".StartData missing " + D(static_cast<int64_t>(index)) + " passt nicht: " + it->Entry);
              ++it;
            }
          }
        }
        const std::string reason = requested == 255 ? "Too many users" : "UserID " + D(requested) + " already in use";
        Log(LoggerNo(), Label() + ".StartData response ab -> " + reason);
        text = "CONNECT-Request to " + FDeviceName + " failed: " + reason;
        if (x.Raw.size() >= 20) {
          const std::string slots = x.Raw.substr(x.Raw.find("\r\n") + 2, 16);
          SetUserConnected(slots);
          text += ". " + GetConnectedUsers();
          if (!match.empty() && PlaceHeldInProcess(static_cast<uint8_t>(userChar - '0' + 1))) {
            // The place is another source's of this process now: the old log-on is long gone.
            Log(LoggerNo(), Label() + ".StartData missing disconnect " + match + " dropped: the place is held by this process");
            match.clear();
          }
          if (!match.empty()) {
            const size_t slot = static_cast<size_t>(userChar - '0');
            std::string announced;
            {
              std::lock_guard<std::mutex> lock(FStateLock);
              announced = FServerIPforPeer.empty() ? FServerIP : FServerIPforPeer;
            }
            if (slot < 4 && BytesToIPv4Str(slots.substr(4 * slot, 4)) == announced) {
              FDeviceDisconnectNeccessary = true;
              SetPendingMissingDisconnect(match);
              Log(LoggerNo(), Label() + ".StartData Abmeldung zu missingDisconnect=" + match + " wiederholen");
            }
          }
        }
      } else {
        code = QV_Err_RequestDenied;
        text = "CONNECT-Request to " + FDeviceName + " failed: " + x.Answer;
      }
      break;
  }
  SetLastError(code, text);
  LogError(LoggerNo(), Label() + ".StartData " + text);
  return false;
}

bool TQV_NetworkDevice::StopData(bool bounded) {
  if (!FDeviceDisconnectNeccessary && !DataConnected()) return true;
  const bool temporary = FManagementBusy.load();
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client erzeugt");
  const TLogOffScope logOff(FIPAddress);
  std::string repeated;  // the missing log-off this one repeats, if any
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    repeated = FPendingMissingDisconnect;
  }
  uint8_t user = 255;
  TExchange x = RunExchange(
      "StopData", false, {},
      [&] {
        TLanRequest request = BuildConnectRequest("DISCONN");
        user = request.Bytes.size() > 7 && request.Bytes[7] != ' ' ? static_cast<uint8_t>(request.Bytes[7] - '0' + 1) : 255;
        return request;
      },
      [this] { FExpectedDisconnect = true; }, true, bounded);
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client freigeben");
  LogWrite(LoggerNo() + 1, "{" + x.Request.Text + "}");
  TQV_ErrorCode code = 0;
  std::string text;
  if (!x.Connected) {
    code = QV_Err_ConnectFailed;
    text = x.ConnectText;
    LogError(LoggerNo(), Label() + ".StopData.Connect failed: " + text);
  } else {
    LogWrite(LoggerNo() + 1, "-> " + ReplaceLineBreaks(x.Answer, ' '));
    switch (x.Kind) {
      case TAnswerKind::Ok: Log(LoggerNo(), Label() + ".StopData successful"); break;
      case TAnswerKind::Empty: code = QV_Err_RequestTimeout; text = "Request " + x.Request.Text + " timed out"; break;
      case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "repeat DISCONN-Request(" + x.Answer + ")"; break;
      case TAnswerKind::Other: code = QV_Err_RequestDenied; text = "Request " + x.Request.Text + " failed: " + x.Answer; break;
      case TAnswerKind::Closed:
        code = QV_Err_RequestFailed;
        text = "DISCONN-Request failed: TCP connection closed";
        break;
      case TAnswerKind::Error: code = QV_Err_RequestFailed; text = x.ErrorText; break;
    }
    if (code != 0 && code != QV_Err_RepeatRequest) FExpectedDisconnect = false;
  }
  if (code != QV_Err_RepeatRequest) FDeviceDisconnectNeccessary = false;
  if (code == 0) {
    if (KnownUser(user)) ForgetMissingLogOffs(user, FIPAddress);  // that place is free now
    return true;
  }
  if (!repeated.empty() && x.Request.Bytes.empty()) {
    // Not even built: the entry leaves the device, or the device's own next log-off would
    // carry the old log-on's user and port.
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FPendingMissingDisconnect == repeated) FPendingMissingDisconnect.clear();
  }
  // A repeated log-off that did not get through stays due, built or not.
  if (KnownUser(EntryUser(repeated))) AddMissingLogOff(repeated, FIPAddress);
  SetLastError(code, text);
  LogError(LoggerNo(), Label() + ".StopData failed: " + text);
  return false;
}

bool TQV_NetworkDevice::TestDataConnected() {
  FTryState = 1;
  auto finish = [this](bool result, TQV_ErrorCode code, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      FTryText = text;
    }
    FTryCode = code;
    FTryResult = result;
    FTryState = 2;  // last: the reader acts on the fields once it sees 2
    return result;
  };
  Log(LoggerNo(), Label() + ".TestDataConnected check IP via ping");
  if (!CheckIP(FIPAddress)) {
    LogError(LoggerNo(), Label() + ".TestDataConnected ping " + FDeviceName + " failed -> do not send request");
    return finish(false, QV_Err_PingFailed, "No connection to " + FDeviceName);
  }
  TExchange x = RunExchange(
      "TestDataConnected", false,
      [this](TSocket& s) {
        bool empty;
        {
          std::lock_guard<std::mutex> lock(FStateLock);
          empty = FServerIP.empty();
        }
        if (empty) SetServerIP(s.LocalIP());
        Log(LoggerNo(), Label() + ".TestDataConnected disconnect, local port=" + D(s.LocalPort()));
      },
      [this] { return BuildConnectRequest("TRYBABY"); });
  Log(LoggerNo(), Label() + ".TestDataConnected disconnected");
  if (!x.Connected) {
    LogError(LoggerNo(), Label() + ".TestDataConnected.Connect failed: " + x.ConnectText);
    return finish(false, QV_Err_ConnectFailed, x.ConnectText);
  }
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".TestDataConnected successful");
      return finish(true, 0, "");
    case TAnswerKind::Empty: return finish(false, QV_Err_RequestTimeout, "Request " + x.Request.Text + " timed out");
    case TAnswerKind::Fe: return finish(false, QV_Err_RepeatRequest, "repeat TRYBABY-Request(" + x.Answer + ")");
    case TAnswerKind::Other:
      FDeviceDisconnectNeccessary = false;
      return finish(false, QV_Err_RequestDenied, "Request " + x.Request.Text + " failed: " + x.Answer);
    case TAnswerKind::Closed: {
      const std::string text = "Test Data Connected failed: TCP connection closed";
      LogError(LoggerNo(), Label() + text);
      return finish(false, QV_Err_RequestFailed, text);
    }
    case TAnswerKind::Error:
      LogError(LoggerNo(), Label() + ".TestDataConnected failed: " + x.ErrorText);
      return finish(false, QV_Err_RequestFailed, x.ErrorText);
  }
  return finish(false, QV_Err_RequestFailed, "");
}

bool TQV_NetworkDevice::SendServerCmd(const std::string& command) {
  if (command.size() >= 256) {
    const std::string text = "CMD too long (" + D(static_cast<int64_t>(command.size())) + ")";
    SetLastError(QV_Err_BadFormat, text);
    LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
    return false;
  }
  if (FPingNeeded.load()) {
    if (!CheckIP(FIPAddress)) {
      const std::string reply = GetPingReply();
      SetLastError(QV_Err_ConnectFailed,
                   "No connection to network device " + FIPAddress + (reply.empty() ? std::string() : ": " + reply));
      LogError(LoggerNo(), Label() + ".SendServerCmd failed " + FDeviceName);
      return false;
    }
    FPingNeeded = false;
  }
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  const int32_t delay = GetDelayNextCmdMs();
  if (esp && delay == 1) {
    SetDelayNextCmdMs(0);
  } else if (delay > 0) {
    Log(LoggerNo(), Label() + ".SendServerCommand: delay cmd [ms] " + D(delay));
    WaitSleep(static_cast<uint32_t>(delay));
  }
  if (FManagementBusy.exchange(true)) {
    SetLastError(QV_Err_RepeatRequest, "Previous Request is running");
    return false;
  }
  struct TFree {
    std::atomic<bool>& flag;
    ~TFree() { flag = false; }
  } release{FManagementBusy};

  const TQV_CommandKind remembered = GetCmdResponse();
  if (esp && IsNVSCommand(command)) {
    SetCmdResponse(TQV_CommandKind::readNVS);
    Log(LoggerNo(), Label() + ".SendServerCmd: IsReadNVSCmd -> wait CmdResponse=readNVS");
  }
  TExchange x = RunExchange("SendServerCmd", false, {}, [&] { return BuildCmdRequest(command); });
  const std::string hex = ShortCommandHex(command);
  TQV_ErrorCode code = 0;
  std::string text;
  if (!x.Connected) {
    code = QV_Err_ConnectFailed;
    text = "Command (" + hex + ") failed: " + x.ConnectText;
    LogError(LoggerNo(), Label() + ".SendServerCmd.Connect (" + StrToHex(std::string(1, static_cast<char>(command.size()))) +
                             CommandToLogText(command) + ") failed: " + x.ConnectText);
    if (!x.Interrupted) FPingNeeded = true;
  } else {
    LogWrite(LoggerNo() + 1, "{" + CommandToLogText(command) + "} -> " + ReplaceLineBreaks(x.Answer, ' '));
    const std::string text40 = x.Request.Text.substr(0, 40);
    switch (x.Kind) {
      case TAnswerKind::Ok: break;
      case TAnswerKind::Empty:
        code = QV_Err_RequestTimeout;
        text = "Request " + text40 + " timed out -> PingNeeded";
        FPingNeeded = true;
        break;
      case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "Command execution denied (busy), please repeat CMD"; break;
      case TAnswerKind::Other:
        if (x.Answer == "bu") {
          code = QV_Err_RepeatRequest;
          text = "Command execution denied (busy), please repeat CMD";
        } else {
          code = QV_Err_RequestDenied;
          text = "Request " + text40 + " failed: " + x.Answer;
        }
        break;
      case TAnswerKind::Closed:
        code = QV_Err_RequestFailed;
        text = "Command (" + hex + ") failed: TCP connection closed";
        LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
        break;
      case TAnswerKind::Error:
        code = QV_Err_RequestFailed;
        text = "Command (" + hex + ") failed: " + x.ErrorText;
        LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
        break;
    }
  }
  if (code != 0) {
    SetCmdResponse(remembered);
    SetLastError(code, text);
    LogError(LoggerNo(), Label() + ".SendServerCmd " + text);
    return false;
  }
  SetLastError(QV_No_Err, "");
  const uint8_t b0 = static_cast<uint8_t>(command.empty() ? 0 : command[0]);
  if (StartsWith(command, "\x85\x23") || StartsWith(command, "\x85\x43") || b0 == 0x02 || b0 == 0x03) {
    Log(LoggerNo(), Label() + ".SendServerCmd: FRAM access -> delay next command");
    SetDelayNextCmdMs(20);
  } else if (StartsWith(command, "\x85\x25")) {
    Log(LoggerNo(), Label() + ".SendServerCmd: NVS access -> delay next command");
    SetDelayNextCmdMs(30);
  } else if (StartsWith(command, "\x85\x31") || StartsWith(command, "\x85\x32")) {
    Log(LoggerNo(), Label() + ".SendServerCmd: disconnect requested");
    FExpectedDisconnect = true;
  }
  if (esp) {
    SetLastCommand(command);
    if (IsModeChangeCommand(command)) {
      Log(LoggerNo(), Label() + ".SendServerCmd: Is7020Cmd");
      const uint8_t c = b0 & 0x7F;
      const uint16_t header = GetZRAReportHeader();
      if (c == 0x0A) {
        SetCmdResponse(TQV_CommandKind::PhaseReset);
      } else if (c >= 0x20 && c <= 0x2F) {
        SetCmdResponse(TQV_CommandKind::interval);
      } else if (c >= 0x40 && c <= 0x4F) {
        SetCmdResponse(TQV_CommandKind::mode);
      } else if (c >= 0x50 && c <= 0x5F) {
        if (header != 0xFFFF && (header & 0x30) == 0x30)
          Log(LoggerNo(), Label() + ".SendServerCmd: Header=" + IntToHex(header, 4) + " invalid scrambler cmd -> no wait CmdResponse");
        else
          SetCmdResponse(TQV_CommandKind::scrambler);
      }
    } else if (IsChannelCommand(command)) {
      SetCmdResponse(TQV_CommandKind::channel);
      Log(LoggerNo(), Label() + ".SendServerCmd: IsChannelCmd -> wait CmdResponse=channel");
    }
  }
  return true;
}

bool TQV_NetworkDevice::ReadHardFeature() {
  const std::string command("\x85\x45\x69\x05", 4);
  const TQV_CommandKind remembered = GetCmdResponse();
  SetCmdResponse(TQV_CommandKind::readNVS);
  TExchange x = RunExchange("ReadHardFeature", false, {}, [&] { return BuildCmdRequest(command); });
  if (!x.Connected) {
    LogError(LoggerNo(), Label() + ".ReadHardFeature.Connect failed: " + x.ConnectText);
    SetCmdResponse(remembered);
    return false;
  }
  LogWrite(LoggerNo() + 1, "{" + CommandToLogText(command) + "} -> " + ReplaceLineBreaks(x.Answer, ' '));
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".ReadHardFeature successful");
      Log(LoggerNo(), "{" + CommandToLogText(command) + "}");
      SetLastCommand(command);
      return true;
    case TAnswerKind::Empty: Log(LoggerNo(), Label() + ".ReadHardFeature Request " + x.Request.Text + " timed out"); break;
    case TAnswerKind::Fe: Log(LoggerNo(), Label() + ".ReadHardFeature repeat CMD-Request(" + x.Answer + ")"); break;
    case TAnswerKind::Other:
      Log(LoggerNo(), Label() + ".ReadHardFeature Request " + x.Request.Text + " failed: " + x.Answer);
      break;
    case TAnswerKind::Closed: LogError(LoggerNo(), Label() + "ReadHardFeature Connected failed: TCP connection closed"); break;
    case TAnswerKind::Error: LogError(LoggerNo(), Label() + ".ReadHardFeature failed: " + x.ErrorText); break;
  }
  SetCmdResponse(remembered);
  return false;
}

std::string TQV_NetworkDevice::GetTryText() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTryText;
}

}  // namespace qv
