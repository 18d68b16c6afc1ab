// The request protocol on the instrument's command port: the bytes of each request, one exchange
// per request (connect, write, read one answer, close), the log-on (StartData), the log-off
// (StopData), the test (TestDataConnected) and the commands (SendServerCmd, ReadHardFeature) with
// the error each outcome leaves on the device, the process-wide list of places this process may
// still hold at an instrument unconfirmed (log-offs that did not get through, log-ons whose answer
// was never read) with their give-back once the instrument confirms them, the one gate that every
// request naming a place (each DISCONN, each confirming TRYBABY) passes, the process-wide count
// of log-offs under way, by instrument, for which a new log-on waits, and the list of this
// process's devices (whose places an old log-off must not name).
//
// Locks. Exchanges run on application threads, on the data connection's thread (the log-off after
// an unexpected close) and on workers (hardware feature, test). Each exchange's socket is listed
// under FSocketsLock so that Interrupt can abort it; FStateLock guards the announced address and
// the texts; the remembered places, the log-offs under way (also for an opening's wait, which
// Interrupt wakes) and the device list have a lock each; the device list's is taken before a
// device's FDataLock, and none of them with another device lock held. No lock is held across
// network I/O; one command at a time is kept by the FManagementBusy flag, which a log-off does
// not wait for.
#include "network/QV_NetworkDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "platform/Socket.h"

namespace qv {

namespace {

// The places this process may still hold at an instrument, unconfirmed: a log-off that did not
// get through, or a log-on whose answer was never read (the instrument may have granted it after
// the client went). The instrument tells its clients apart by address and data port; an entry
// names the port and, when known, the user. It is given back only once the instrument confirms
// the place is this client's (GiveBackRemembered): a log-off sent blind may name a place that
// another party holds now. Logs show the entry text alone.
struct TMissingLogOff {
  std::string Device;  // the instrument's IPv4 address
  uint8_t User = 255;  // 255: not known (a log-on for any user whose answer was not read)
  uint16_t Port = 0;
  std::string Address;      // the IPv4 address the log-on announced; empty: not known
  bool Unanswered = false;  // a log-on whose answer was never read
  // The instrument left a question about it unanswered, the first at tick SilentSince.
  bool Silent = false;
  uint64_t SilentSince = 0;
  // Left unconfirmed past the bound: it no longer holds an opening back, but stays remembered
  // until the instrument confirms it gone or it is logged off. Its port is reused (OpenPort) and
  // it is asked about whenever an answer shows places taken.
  bool GivenUp = false;
  std::string Entry() const { return "UserID=" + std::to_string(User) + "Port=" + IntToHex(Port, 4); }
  bool Same(const TMissingLogOff& o) const { return o.Device == Device && o.Port == Port && o.User == User; }
};
std::mutex* gMissingLock = nullptr;
std::vector<TMissingLogOff>* gMissing = nullptr;

// The log-offs under way, by instrument address: a new log-on of the same instrument waits for
// them, or the instrument may refuse it for the slot the old one still holds.
struct TLogOffs {
  std::mutex Lock;
  std::condition_variable Done;  // notified when one ends and on every device's Interrupt
  std::map<std::string, int> Running;  // Lock
};
TLogOffs* gLogOffs = nullptr;

void CountLogOffs(const std::string& device, int delta) {
  if (!gLogOffs) return;
  {
    std::lock_guard<std::mutex> lock(gLogOffs->Lock);
    auto& counts = gLogOffs->Running;
    if ((counts[device] += delta) <= 0) counts.erase(device);
  }
  gLogOffs->Done.notify_all();
}

// The devices of this process, so that an old log-off is never repeated for a place that one of
// them holds now: the instrument tells places apart by user and address alone, and every source
// and process of this host shares the address.
std::mutex* gDevicesLock = nullptr;
std::vector<const TQV_NetworkDevice*>* gDevices = nullptr;  // gDevicesLock

bool KnownUser(uint8_t user) { return user >= 1 && user <= 10; }
// The user of an entry "UserID=<n>Port=<hhhh>"; 255 when it names none.
uint8_t EntryUser(const std::string& entry) {
  if (entry.compare(0, 7, "UserID=") != 0) return 255;
  int user = 0;
  size_t i = 7;
  for (; i < entry.size() && i < 10 && entry[i] >= '0' && entry[i] <= '9'; ++i) user = user * 10 + (entry[i] - '0');
  return i > 7 && KnownUser(static_cast<uint8_t>(user)) ? static_cast<uint8_t>(user) : 255;
}

// gMissingLock held. A client (address and port) holds at most one place, and a place one
// client: an older entry of either is out of date.
void RememberLocked(TMissingLogOff m) {
  auto& list = *gMissing;
  for (const auto& o : list)
    if (o.Same(m) && o.Silent && !m.Silent) {
      // The same place again: the instrument's silence about it goes on counting.
      m.Silent = true;
      m.SilentSince = o.SilentSince;
      m.GivenUp = o.GivenUp;
    }
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const TMissingLogOff& o) {
                              return o.Device == m.Device && (o.Port == m.Port || (KnownUser(m.User) && o.User == m.User));
                            }),
             list.end());
  list.push_back(std::move(m));
}

void Remember(const TMissingLogOff& m) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  RememberLocked(m);
}

// A copy of an instrument's entries (only those of unanswered log-ons not given up, or all). They
// stay in the list while the instrument is asked about them: an opening beside this one then still
// finds them, and asks too (a test request changes nothing), rather than log on blindly.
std::vector<TMissingLogOff> MissingOf(const std::string& device, bool unansweredOnly) {
  std::vector<TMissingLogOff> result;
  if (!gMissingLock) return result;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing)
    if (m.Device == device && ((m.Unanswered && !m.GivenUp) || !unansweredOnly)) result.push_back(m);
  return result;
}

// Takes the entry of that client (its instrument and data port) out of the list, so that one
// give-back only logs its place off; false when another took it first, or it went meanwhile.
bool TakeMissing(const TMissingLogOff& m) {
  if (!gMissingLock) return false;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  const auto it = std::find_if(list.begin(), list.end(), [&](const TMissingLogOff& o) { return o.Same(m); });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The instrument left a question about that entry unanswered (asked at tick askedAt; now is the
// tick after it). Once it has done so for boundMs since the first such question, the entry is
// given up: kept, but no longer waited for.
enum class TSilence { Kept, GivenUp, Gone };
TSilence NoteSilence(const TMissingLogOff& m, uint64_t askedAt, uint64_t now, uint64_t boundMs) {
  if (!gMissingLock) return TSilence::Gone;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  const auto it = std::find_if(list.begin(), list.end(), [&](const TMissingLogOff& o) { return o.Same(m); });
  if (it == list.end()) return TSilence::Gone;  // another opening took it meanwhile
  if (!it->Silent) {
    it->Silent = true;
    it->SilentSince = askedAt;
  }
  if (!it->GivenUp && (now < it->SilentSince || now - it->SilentSince < boundMs)) return TSilence::Kept;
  it->GivenUp = true;
  return TSilence::GivenUp;
}

void ForgetPort(uint16_t port, const std::string& device) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const TMissingLogOff& m) { return m.Device == device && m.Port == port; }),
             list.end());
}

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
  gDevicesLock = new std::mutex;
  gDevices = new std::vector<const TQV_NetworkDevice*>;
}

void FinalizeNetworkUnit() {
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
  for (const auto& m : *gMissing) result.push_back(m.Entry());
  return result;
}

std::vector<std::string> MissingLogOffs(const std::string& device) {
  std::vector<std::string> result;
  if (!gMissingLock) return result;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing)
    if (m.Device == device) result.push_back(m.Entry());
  return result;
}

void AddMissingLogOff(const std::string& entry, const std::string& device) {
  TMissingLogOff m;
  m.Device = device;
  m.User = EntryUser(entry);
  const std::string hex = entry.size() >= 4 ? HexToStr(entry.substr(entry.size() - 4)) : std::string();
  if (hex.size() == 2) m.Port = static_cast<uint16_t>((static_cast<uint8_t>(hex[0]) << 8) | static_cast<uint8_t>(hex[1]));
  Remember(m);
}

void ForgetMissingLogOffs(uint8_t user, const std::string& device) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const TMissingLogOff& m) { return m.Device == device && m.User == user; }),
             list.end());
}

void ForgetMissingLogOffs(const std::string& device) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  auto& list = *gMissing;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const TMissingLogOff& m) { return m.Device == device; }),
             list.end());
}

bool HasUnansweredLogOn(const std::string& device) {
  if (!gMissingLock) return false;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing)
    if (m.Device == device && m.Unanswered && !m.GivenUp) return true;
  return false;
}

uint16_t UnansweredLogOnPort(const std::string& device) {
  if (!gMissingLock) return 0;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  uint16_t port = 0;
  // Also a client the instrument called logged on already, its user not known ("sv"): it is the
  // unanswered log-on's client when that port was announced again.
  for (const auto& m : *gMissing)
    if (m.Device == device && (m.Unanswered || !KnownUser(m.User)) && m.Port != 0) port = m.Port;  // the latest
  return port;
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

bool TQV_NetworkDevice::PortServedInProcess(uint16_t port) const {
  if (!gDevicesLock) return false;
  std::lock_guard<std::mutex> lock(*gDevicesLock);
  for (const TQV_NetworkDevice* d : *gDevices)
    if (d != this && d->FListeningPort.load() == port) return true;
  return false;
}

bool TQV_NetworkDevice::PortServedByAnotherParty(uint16_t port, const std::string& address) const {
  for (const TTcpListener& l : TcpListeners(port)) {
    if (!l.Reaches(address)) continue;
    // This device's own data server, or another listener of this copy of the library that
    // serves no instrument (the TCP report server), holds no place; another source's data
    // server does, and so does any listener of another copy of the library in this process.
    if (!l.OfThisLibrary || PortServedInProcess(port)) return true;
  }
  return false;
}

bool TQV_NetworkDevice::PlaceHeldInProcess(uint8_t user) const {
  if (!gDevicesLock) return false;
  std::lock_guard<std::mutex> lock(*gDevicesLock);
  for (const TQV_NetworkDevice* d : *gDevices)
    if (d != this && d->FIPAddress == FIPAddress && d->HoldsPlace(user)) return true;
  return false;
}

TQV_NetworkDevice::TLogOffScope::TLogOffScope(const std::string& device) : FDevice(device) { CountLogOffs(FDevice, 1); }

TQV_NetworkDevice::TLogOffScope::~TLogOffScope() { CountLogOffs(FDevice, -1); }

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
  if (running()) {
    Log(LoggerNo(), Label() + ".OpenPort: wait for the log-off of another connection to " + FDeviceName);
    FWaitingForLogOff = true;
    // A log-off ends within its own time-outs; the bound only guards against one that does not.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LogOffWaitMs());
    for (;;) {
      if (Interrupted(generation) || !running()) break;
      if (std::chrono::steady_clock::now() >= end) {
        LogError(LoggerNo(), Label() + ".OpenPort: the other log-off from " + FDeviceName + " has not ended -> go on");
        break;
      }
      gLogOffs->Done.wait_until(lock, end);
    }
    FWaitingForLogOff = false;
  }
  return !Interrupted(generation);
}

uint8_t TQV_NetworkDevice::LogOnUser() const {
  const uint8_t given = GetCFUserID();
  return KnownUser(given) ? given : FConnectUser.load();
}

void TQV_NetworkDevice::RememberMissingLogOff(const std::string& where) {
  if (GetResetCmdSent()) return;  // a reset instrument has forgotten every log-on
  TMissingLogOff m;
  m.Device = FIPAddress;
  m.User = LogOnUser();
  m.Port = FServerPort.load();
  m.Address = AnnouncedAddress();
  Remember(m);
  LogError(LoggerNo(), "TQV_NetworkDevice." + where + " added missing disconnect " + m.Entry());
}

void TQV_NetworkDevice::RememberUnansweredLogOn() {
  TMissingLogOff m;
  m.Device = FIPAddress;
  m.User = FConnectUser.load();
  m.Port = FServerPort.load();
  m.Address = AnnouncedAddress();
  m.Unanswered = true;
  Remember(m);
  LogError(LoggerNo(), Label() + ".StartData: CONNECT not answered -> remembered " + m.Entry() +
                           ", given back only once the instrument confirms it");
}

void TQV_NetworkDevice::RememberClientPlace() {
  TMissingLogOff m;
  m.Device = FIPAddress;
  m.Port = FServerPort.load();
  m.Address = AnnouncedAddress();
  Remember(m);
}

std::string TQV_NetworkDevice::AnnouncedAddress() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FServerIPforPeer.empty() ? FServerIP : FServerIPforPeer;
}

TLanRequest TQV_NetworkDevice::PlaceRequest(const std::string& token, uint8_t user, uint16_t port,
                                            const std::string& address) const {
  const std::string head = token + (KnownUser(user) ? static_cast<char>('0' + user - 1) : ' ');
  const std::string bytes = address.empty() ? RequestAddress(port)
                                            : IPv4StrToBytes(address) + ":" + static_cast<char>(port >> 8) +
                                                  static_cast<char>(port & 0xFF);
  return {head + bytes + "\r\n", head + StrToHex(bytes)};
}

TQV_NetworkDevice::TExchange TQV_NetworkDevice::PlaceExchange(const std::string& op, const std::string& token,
                                                              uint8_t user, uint16_t port, const std::string& address,
                                                              uint32_t answerMs, const std::function<void()>& beforeWrite,
                                                              bool logOff) {
  const std::string reached = address.empty() ? AnnouncedAddress() : address;
  if (PortServedByAnotherParty(port, reached)) {
    // To the instrument the client of that address and port is whoever listens there now, and
    // so is any place it confirms or frees for it: not this device's to name.
    TExchange x;
    x.Withheld = true;
    Log(LoggerNo(), Label() + "." + op + ": " + token + " for port " + D(port) +
                        " not sent: another program of this host serves that port");
    return x;
  }
  return RunExchange(
      op, false,
      [this](TSocket& s) {
        bool empty;
        {
          std::lock_guard<std::mutex> lock(FStateLock);
          empty = FServerIP.empty();
        }
        if (empty) SetServerIP(s.LocalIP());
      },
      [&] { return PlaceRequest(token, user == 0 ? LogOnUser() : user, port, address); }, beforeWrite, logOff, answerMs);
}

TQV_NetworkDevice::TPlaceAnswer TQV_NetworkDevice::AskPlace(const std::string& token, uint8_t user, uint16_t port,
                                                            const std::string& address, uint32_t answerMs) {
  TExchange x = PlaceExchange("GiveBack", token, user, port, address, answerMs);
  if (x.Withheld) return TPlaceAnswer::NotOurs;
  if (!x.Connected) return TPlaceAnswer::Silent;
  LogWrite(LoggerNo() + 1, "{" + x.Request.Text + "}");
  LogWrite(LoggerNo() + 1, "-> " + ReplaceLineBreaks(x.Answer, ' '));
  switch (x.Kind) {
    case TAnswerKind::Ok: return TPlaceAnswer::Ok;
    case TAnswerKind::Fe: return TPlaceAnswer::Repeat;
    case TAnswerKind::Other: return TPlaceAnswer::Refused;
    default: return TPlaceAnswer::Silent;
  }
}

TQV_NetworkDevice::TGiveBack TQV_NetworkDevice::GiveBackRemembered(bool unansweredOnly, const std::string& slots,
                                                                   uint64_t generation) {
  TGiveBack result;
  const std::vector<TMissingLogOff> remembered = MissingOf(FIPAddress, unansweredOnly);
  if (remembered.empty()) return result;
  const std::string announced = AnnouncedAddress();
  auto forget = [&](const TMissingLogOff& m, const std::string& why) {
    if (TakeMissing(m)) Log(LoggerNo(), Label() + ".StartData missing disconnect " + m.Entry() + " forgotten: " + why);
  };
  for (const auto& m : remembered) {
    const std::string address = m.Address.empty() ? announced : m.Address;
    // The places it may be: its user's, or any; not one a source of this process holds now, nor
    // one the instrument's list shows held by another address.
    std::vector<uint8_t> users;
    for (uint8_t u = 1; u <= 4; ++u) {
      if (KnownUser(m.User) && u != m.User) continue;
      if (PlaceHeldInProcess(u)) continue;
      if (slots.size() == 16 && !address.empty() && BytesToIPv4Str(slots.substr(4 * (u - 1), 4)) != address) continue;
      users.push_back(u);
    }
    bool confirmedOnce = false;  // the instrument confirmed one of those places as this client's
    bool unknown = false;        // it did not answer, or asked to repeat: nothing is known of it
    bool silent = false;         // it did not answer
    bool notOurs = false;        // another party of this host serves the port
    for (const uint8_t u : users) {
      const uint64_t askedAt = NowTick();
      const TPlaceAnswer test = AskPlace("TRYBABY", u, m.Port, address, AnswerMs.load());
      if (Interrupted(generation)) {
        result.Silent = true;
        return result;
      }
      if (test == TPlaceAnswer::NotOurs) {
        notOurs = true;
        break;
      }
      if (test == TPlaceAnswer::Silent || test == TPlaceAnswer::Repeat) {
        unknown = true;
        silent = test == TPlaceAnswer::Silent;
        const TSilence kept = NoteSilence(m, askedAt, NowTick(), UnconfirmedPlaceMs.load());
        if (kept != TSilence::Kept) {
          // An instrument may never answer about a place it does not hold: an entry it keeps
          // silent about that long no longer holds the application's log-ons back. It stays
          // remembered: the next openings announce its port (one client holds one place), and
          // an answer that shows places taken has it asked about again.
          if (kept == TSilence::GivenUp && !m.GivenUp)
            LogError(LoggerNo(), Label() + ".StartData missing disconnect " + m.Entry() + " given up: not confirmed for " +
                                     D(UnconfirmedPlaceMs.load()) + " ms, kept");
          silent = false;
          break;
        }
        if (silent) break;
        continue;
      }
      if (test != TPlaceAnswer::Ok) continue;
      confirmedOnce = true;
      if (!TakeMissing(m)) break;  // another opening gives it back
      TMissingLogOff confirmed = m;
      confirmed.User = u;
      confirmed.Address = address;
      confirmed.Unanswered = false;
      confirmed.Silent = false;
      Log(LoggerNo(), Label() + ".StartData Abmeldung zu missingDisconnect=" + confirmed.Entry() + " wiederholen");
      const TLogOffScope logOff(FIPAddress);
      const TPlaceAnswer off = AskPlace("DISCONN", u, m.Port, address, AnswerMs.load());
      if (off == TPlaceAnswer::Ok) {
        ++result.Freed;
        Log(LoggerNo(), Label() + ".StartData missing disconnect " + confirmed.Entry() + " given back");
      } else if (off != TPlaceAnswer::Refused && off != TPlaceAnswer::NotOurs) {
        // Not answered, or to be repeated: still this client's, asked about again next time.
        Remember(confirmed);
        if (off == TPlaceAnswer::Silent) {
          result.Silent = true;
          return result;
        }
      }
      break;
    }
    if (notOurs) {
      // Another source or process of this host serves that data port where the instrument
      // reaches it: to the instrument that client is its, and so is any place of it.
      forget(m, "its port is in use");
    } else if (silent) {
      // Nothing is known: it stays remembered, and the instrument gets no further log-on.
      result.Silent = true;
      return result;
    } else if (!confirmedOnce && !unknown) {
      // Nothing confirms it: it was refused, given back, or is another's now. Nothing is sent.
      forget(m, "not confirmed");
    }
  }
  return result;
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

TLanRequest TQV_NetworkDevice::BuildConnectRequest(const std::string& token) {
  uint8_t user;
  if (token == "CONNECT")
    user = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
  else if (token == "DISCONN")
    user = LogOnUser();
  else
    user = GetCFUserID();
  return PlaceRequest(token, user, FServerPort.load(), {});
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
                                                            uint32_t answerLimitMs) {
  TExchange x;
  auto socket = std::make_shared<TSocket>();
  const bool test = op == "TestDataConnected";
  uint32_t connectMs = RequestConnectMs.load();
  uint32_t answerMs = answerLimitMs != 0 ? answerLimitMs : AnswerMs.load();
  {
    std::lock_guard<std::mutex> lock(FSocketsLock);
    FActiveSockets.push_back(socket);
    if (test) FTestSocket = socket;
    // Registered first, checked second: an interrupt either sees the socket or is seen here.
    const bool interrupted = Interrupted(OperationGeneration()) || (test && FTestAbort.load());
    if (interrupted && !logOff) socket->Abort();
    if (interrupted && logOff) {
      connectMs = std::min(connectMs, InterruptedLogOffMs);
      answerMs = std::min(answerMs, InterruptedLogOffMs);
      // Its own short times end it. A closing caller interrupts again while it waits for the
      // opening: such an interrupt before the write would leave a place the instrument grants
      // later taken, one before the answer a place it freed remembered as taken.
      FActiveSockets.pop_back();
    }
  }
  struct TUnregister {
    TQV_NetworkDevice* self;
    std::shared_ptr<TSocket> socket;
    ~TUnregister() {
      socket->Close();
      std::lock_guard<std::mutex> lock(self->FSocketsLock);
      auto& v = self->FActiveSockets;
      v.erase(std::remove(v.begin(), v.end(), socket), v.end());
      if (self->FTestSocket == socket) self->FTestSocket.reset();
    }
  } unregister{this, socket};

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
  // instrument may act on it still. It is no place of ours until the instrument confirms it, so
  // nothing is logged off for it now; it is remembered, and a later opening asks first.
  FConnectUnanswered = x.Written && (x.Kind == TAnswerKind::Empty || x.Kind == TAnswerKind::Closed ||
                                     x.Kind == TAnswerKind::Error);
  if (FConnectUnanswered) RememberUnansweredLogOn();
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
      FPlaceGranted = true;
      // The place is ours now, and this client holds no other: an old log-on's entry that named
      // either is moot.
      if (KnownUser(FConnectUser.load())) ForgetMissingLogOffs(FConnectUser.load(), FIPAddress);
      ForgetPort(FServerPort.load(), FIPAddress);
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
      } else if (x.Answer == "ab") {
        code = QV_TooManyUser;
        const uint8_t requested = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
        const std::string reason = requested == 255 ? "Too many users" : "UserID " + D(requested) + " already in use";
        Log(LoggerNo(), Label() + ".StartData response ab -> " + reason);
        text = "CONNECT-Request to " + FDeviceName + " failed: " + reason;
        std::string slots;
        if (x.Raw.size() >= 20) {
          slots = x.Raw.substr(x.Raw.find("\r\n") + 2, 16);
          SetUserConnected(slots);
          text += ". " + GetConnectedUsers();
        }
        std::lock_guard<std::mutex> lock(FStateLock);
        FLastSlots = slots;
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

bool TQV_NetworkDevice::StopData() {
  if (!FDeviceDisconnectNeccessary && !DataConnected()) return true;
  const bool temporary = FManagementBusy.load();
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client erzeugt");
  const TLogOffScope logOff(FIPAddress);
  const uint8_t user = LogOnUser();
  TExchange x = PlaceExchange("StopData", "DISCONN", 0, FServerPort.load(), {}, AnswerMs.load(),
                              [this] { FExpectedDisconnect = true; }, true);
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client freigeben");
  if (x.Withheld) {
    // The port is another's now: so is the place under it, and nothing is left to log off.
    FDeviceDisconnectNeccessary = false;
    FPlaceGranted = false;
    return true;
  }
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
    FPlaceGranted = false;
    if (KnownUser(user)) ForgetMissingLogOffs(user, FIPAddress);  // that place is free now
    return true;
  }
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
  // A write waiting for the answer goes on once the request has failed.
  struct TWake {
    TQV_NetworkDevice& device;
    ~TWake() { device.WakeIdentityWaiters(); }
  } wake{*this};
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
