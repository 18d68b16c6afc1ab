#include "core/QV_CommonTypes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/SysHelpers.h"
#include "platform/EventFd.h"

namespace qv {

namespace {
constexpr const char* kErrorNames[] = {
    "QV_No_Err",
    "QV_No_Err",  // QV_No_Err_ASCII prints as plain success
    "QV_No_Err_Recovered",
    "QV_System_Err",
    "QV_Err_BadFormat",
    "QV_Err_BadFormatIgnore",
    "QV_Err_ReceiveBufferCleared",
    "QV_Err_ReceiveBufferOverflow",
    "QV_Err_DataTransferInterrupted",
    "QV_DLL_internalError",
    "QV_CmdIgnored",
    "QV_WriteError",
    "QV_DeviceNotConnected",
    "QV_DeviceNotFound",
    "QV_TooManyUser",
    "QV_HardwareFault",
    "QV_Err_Exception",
    "QV_Err_SourceNotFound",
    "QV_Err_DeviceResetted",
    "QV_CAN_Err",
    "QV_Err_EndOfFile",
    "QV_FTDI_ConfigError",
    "QV_FTDI_LoadError",
    "QV_FTDI_ReadError",
    "QV_FTDI_VCPError",
    "QV_Err_ServerDown",
    "QV_RpcCallFailed",
    "QV_RpcCallDenied",
    "QV_RpcResponseBadFormat",
    "QV_ServerNotConnected",
    "QV_NetworkNotConnected",
    "QV_SocketError",
    "QV_Err_CreateServerFailed",
    "QV_Err_StartServerFailed",
    "QV_Err_StopServerFailed",
    "QV_Err_ConnectFailed",
    "QV_Err_RequestTimeout",
    "QV_Err_RequestDenied",
    "QV_Err_RequestFailed",
    "QV_Err_ReceiveServerFailed",
    "QV_Err_RepeatRequest",
    "QV_Err_PingFailed",
    "QV_Err_Reconnected",
    "QV_Err_Disconnected",
    "QV_Err_AlreadyConnected",
    "QV_UYD_BufferToSmall",
    "QV_UYD_LibIdNotFound",
    "QV_UYD_LastError",
    "QV_UYD_Error",
    "QV_Err_NoWatch",
    "QV_Err_WatchErrorMsg",
};
static_assert(std::size(kErrorNames) == 51);

constexpr const char* kCommandKindNames[] = {"none",       "interval", "mode",   "scrambler",
                                             "channel",    "PhaseReset", "Login", "readNVS"};
constexpr const char* kPeerTypeNames[] = {"unknown", "Coldfire", "ESP"};
constexpr const char* kFPGAVendorNames[] = {"unknown", "cleared", "Altera", "MicroSemi"};
constexpr const char* kValueKindNames[] = {"None", "Error", "Message", "Phase", "Double", "Int32"};

template <size_t N>
std::string NameOrEmpty(const char* const (&table)[N], uint8_t v) {
  return v < N ? std::string(table[v]) : std::string();
}
}  // namespace

std::string GetErrorName(uint8_t code) { return code < std::size(kErrorNames) ? kErrorNames[code] : "QV_No_Err"; }

std::string GetCommandKindName(uint8_t kind) {
  if (kind < std::size(kCommandKindNames)) return kCommandKindNames[kind];
  return "unknown " + std::to_string(kind);
}

std::string GetPeerTypeName(uint8_t type) { return NameOrEmpty(kPeerTypeNames, type); }
std::string GetFPGAVendorName(uint8_t vendor) { return NameOrEmpty(kFPGAVendorNames, vendor); }
std::string GetValueKindName(uint8_t kind) { return NameOrEmpty(kValueKindNames, kind); }


// ===== Statistics =========================================================================

void TQV_FillLevel::Clear() { *this = TQV_FillLevel{}; }

void TQV_FillLevel::SetLevel(uint32_t n) {
  // The clock is read only for a new peak: the level changes on every ring write.
  const uint32_t maxSinceEmpty = n > 0 ? std::max(MaxSinceEmpty, n) : 0;
  SetLevel(n, maxSinceEmpty > Peak ? Now() : PeakTime);
}

void TQV_FillLevel::SetLevel(uint32_t n, double now) {
  Current = n;
  MaxSinceEmpty = n > 0 ? std::max(MaxSinceEmpty, n) : 0;
  if (MaxSinceEmpty > Peak) {
    Peak = MaxSinceEmpty;
    PeakTime = now;
    Changed = true;
  }
}

void TQV_FillLevel::AddOverflow() { AddOverflow(Now()); }

void TQV_FillLevel::AddOverflow(double now) {
  ++OverflowCount;
  LastOverflowTime = now;
  Peak = 0;
  PeakTime = 0;
  Changed = true;
}

void TQV_Statistics::AddReSync() { AddReSync(Now()); }

void TQV_Statistics::AddReSync(double now) {
  ++ReSyncCount;
  LastReSyncTime = now;
}

void TQV_Statistics::Reset() { Reset(Now()); }

void TQV_Statistics::Reset(double now) {
  *this = TQV_Statistics{};
  StartTime = now;
}

// ----- end of statistics -------------------------------------------------------------------


// ===== Device information and events ======================================================

TQV_Event::TQV_Event(const void*, bool, bool, const char*) {}

TQV_Event::~TQV_Event() = default;

void TQV_Event::SetEvent() {
  // Every time, not only when it becomes set: the application resets its eventfd by reading it,
  // which this event never learns.
  if (FSignal) FSignal->Signal();
  // Already set: a second set is no signal of its own, and a waiter already has its wake-up.
  if (FSet.load() || FSet.exchange(true)) return;
  // A waiter counts itself before it looks at the flag (both sequentially consistent): either
  // it sees the flag, or this sees the waiter and wakes it. Taking the lock orders the wake-up
  // after a waiter that has counted itself but not yet gone to sleep.
  if (FWaiters.load() == 0) return;
  std::lock_guard lock(FLock);
  FCond.notify_one();
}

void TQV_Event::ResetEvent() {
  // Stores only when set: sources that share the application's global event reset it on every
  // empty read, and a store each time would pull its line from one reader to the next. A load
  // that finds it clear orders the caller's next load just as the store would (see the header):
  // a set that this load misses comes after it in the one order of all such operations, and so
  // leaves the event set for the caller's wait.
  if (FSet.load()) FSet.store(false);
}

TWaitResult TQV_Event::WaitFor(uint32_t ms) {
  if (FSet.exchange(false)) return wrSignaled;
  if (ms == 0) return wrTimeout;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(FLock);
  FWaiters.fetch_add(1);
  const bool signalled = FCond.wait_until(lock, deadline, [this] { return FSet.exchange(false); });
  FWaiters.fetch_sub(1);
  return signalled ? wrSignaled : wrTimeout;
}

namespace {
std::string HexDigits(uint32_t value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  return std::string(text, static_cast<size_t>(digits));
}

std::string Joined(const std::array<std::string, TQV_DeviceInfo::UserCount>& texts) {
  std::string result;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) result += ';';
    result += texts[i];
  }
  return result;
}
}  // namespace

TQV_DeviceInfo::TQV_DeviceInfo() : FStartUTC(std::numeric_limits<double>::quiet_NaN()), FMAC(UnknownMacText) {
  FUser.fill("unknown");
  FUserU2.fill("unknown");
}

std::string TQV_DeviceInfo::User(int index) const {
  std::lock_guard lock(FLock);
  return index >= 0 && index < UserCount ? FUser[static_cast<size_t>(index)] : std::string();
}

void TQV_DeviceInfo::SetUser(int index, std::string_view text) {
  std::lock_guard lock(FLock);
  if (index >= 0 && index < UserCount) FUser[static_cast<size_t>(index)] = text;
}

std::string TQV_DeviceInfo::UserU2(int index) const {
  std::lock_guard lock(FLock);
  return index >= 0 && index < UserCount ? FUserU2[static_cast<size_t>(index)] : std::string();
}

void TQV_DeviceInfo::SetUserU2(int index, std::string_view text) {
  std::lock_guard lock(FLock);
  if (index >= 0 && index < UserCount) FUserU2[static_cast<size_t>(index)] = text;
}

#define QV_LOCKED_GETTER(Type, Name, Field) \
  Type TQV_DeviceInfo::Name() const {        \
    std::lock_guard lock(FLock);             \
    return Field;                            \
  }
#define QV_LOCKED_SETTER(Type, Name, Field) \
  void TQV_DeviceInfo::Name(Type value) {    \
    std::lock_guard lock(FLock);             \
    Field = value;                           \
  }
#define QV_MAC_SETTER(Type, Name, Field) \
  void TQV_DeviceInfo::Name(Type value) { \
    std::lock_guard lock(FLock);          \
    Field = value;                        \
    FMAC = ComputeMACText();              \
  }

QV_LOCKED_GETTER(int32_t, FirmwareVersion, FFirmwareVersion)
QV_LOCKED_GETTER(int32_t, FirmwareVersionU2, FFirmwareVersionU2)
QV_LOCKED_GETTER(double, StartUTC, FStartUTC)
QV_LOCKED_SETTER(double, SetStartUTC, FStartUTC)
QV_LOCKED_GETTER(uint32_t, HardFeature, FHardFeature)
QV_LOCKED_SETTER(uint32_t, SetHardFeature, FHardFeature)
QV_LOCKED_GETTER(int32_t, ListIndex, FListIndex)
QV_LOCKED_SETTER(int32_t, SetListIndex, FListIndex)
QV_LOCKED_GETTER(std::string, IP, FIP)
QV_LOCKED_SETTER(std::string_view, SetIP, FIP)
QV_LOCKED_GETTER(std::string, Mask, FMask)
QV_LOCKED_SETTER(std::string_view, SetMask, FMask)
QV_LOCKED_GETTER(bool, IsGPL, FIsGPL)
QV_LOCKED_SETTER(bool, SetIsGPL, FIsGPL)
QV_LOCKED_GETTER(TQV_PeerType, PeerType, FPeerType)
QV_LOCKED_GETTER(int32_t, SerialNumber, FSerialNumber)
QV_LOCKED_GETTER(std::string, GetMACText, FMAC)
QV_MAC_SETTER(int32_t, SetFirmwareVersion, FFirmwareVersion)
QV_MAC_SETTER(int32_t, SetFirmwareVersionU2, FFirmwareVersionU2)
QV_MAC_SETTER(TQV_PeerType, SetPeerType, FPeerType)
QV_MAC_SETTER(int32_t, SetSerialNumber, FSerialNumber)

#undef QV_LOCKED_GETTER
#undef QV_LOCKED_SETTER
#undef QV_MAC_SETTER

std::string TQV_DeviceInfo::ComputeMACText() const {
  int32_t firmware = 0;
  if (FFirmwareVersion > 0)
    firmware = FFirmwareVersion;
  else if (FFirmwareVersionU2 > 0)
    firmware = FFirmwareVersionU2;
  const bool serialBased =
      FPeerType == TQV_PeerType::Coldfire || (FPeerType == TQV_PeerType::ESP && firmware >= 130);
  if (serialBased) {
    std::string tail = "x:xx";
    if (FSerialNumber != -1) {
      const std::string digits = HexDigits(static_cast<uint32_t>(FSerialNumber) & 0xFFF, 3);
      tail = digits.substr(0, 1) + ":" + digits.substr(1);
    }
    return std::string(MacPrefix36) + tail;
  }
  if (FPeerType == TQV_PeerType::ESP) return std::string(MacPrefix24) + ":xx:xx:xx";
  return UnknownMacText;
}

std::string TQV_DeviceInfo::ToString() const {
  std::lock_guard lock(FLock);
  const std::string startUtc = std::isnan(FStartUTC) ? std::string("NaN") : DateTimeToText(FStartUTC);
  return std::to_string(FListIndex) + ": #" + HexDigits(static_cast<uint32_t>(FSerialNumber), 8) +
         " Peer=" + GetPeerTypeName(FPeerType) + " IsGPL=" + (FIsGPL ? "True" : "False") +
         ": User=" + Joined(FUser) + " UserU2=" + Joined(FUserU2) +
         " FirmwareVersion=" + std::to_string(FFirmwareVersion) + ", U2=" + std::to_string(FFirmwareVersionU2) +
         " StartUTC=" + startUtc + " HardFeature=" + HexDigits(FHardFeature, 8) + " IP=" + FIP +
         " Mask=" + FMask + " MAC=" + FMAC;
}

TQV_DeviceInfo* TQV_DeviceInfoList::FindLocked(int32_t serialNumber) {
  for (auto& item : FItems)
    if (item->SerialNumber() == serialNumber) return item.get();
  return nullptr;
}

int32_t TQV_DeviceInfoList::AddDeviceInfo(std::unique_ptr<TQV_DeviceInfo> record) {
  if (!record) return -1;
  const int32_t serial = record->SerialNumber();
  if (serial == -1) return -1;
  std::lock_guard lock(FLock);
  if (TQV_DeviceInfo* existing = FindLocked(serial)) return existing->ListIndex();
  const auto index = static_cast<int32_t>(FItems.size());
  record->SetListIndex(index);
  FItems.push_back(std::move(record));
  return index;
}

TQV_DeviceInfo* TQV_DeviceInfoList::FindBySerialNumber(int32_t serialNumber) {
  std::lock_guard lock(FLock);
  return FindLocked(serialNumber);
}

TQV_DeviceInfo* TQV_DeviceInfoList::FindOrAdd(int32_t serialNumber) {
  if (serialNumber == -1) return nullptr;
  std::lock_guard lock(FLock);
  if (TQV_DeviceInfo* existing = FindLocked(serialNumber)) return existing;
  auto record = std::make_unique<TQV_DeviceInfo>();
  record->SetSerialNumber(serialNumber);
  record->SetListIndex(static_cast<int32_t>(FItems.size()));
  FItems.push_back(std::move(record));
  return FItems.back().get();
}

TQV_DeviceInfo* TQV_DeviceInfoList::Get(int32_t index) {
  std::lock_guard lock(FLock);
  return index >= 0 && index < static_cast<int32_t>(FItems.size()) ? FItems[static_cast<size_t>(index)].get()
                                                                   : nullptr;
}

int32_t TQV_DeviceInfoList::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FItems.size());
}

namespace {
// Set by the library's load, cleared by its unload; read from any thread.
std::atomic<TQV_DeviceInfoList*> g_deviceInfoList{nullptr};
}  // namespace

void CreateDeviceInfoList() {
  if (!g_deviceInfoList.load()) g_deviceInfoList = new TQV_DeviceInfoList;
}

void FreeDeviceInfoList() { delete g_deviceInfoList.exchange(nullptr); }

TQV_DeviceInfoList* DeviceInfoList() { return g_deviceInfoList.load(); }

// ----- end of device information and events ------------------------------------------------


// ===== Phase values and value lists =======================================================

namespace {

// Doubles at or beyond 2^63 in magnitude do not fit a whole part.
constexpr double kWholeLimit = 9223372036854775808.0;

bool FitsWhole(double x) { return std::isfinite(x) && x > -kWholeLimit && x < kWholeLimit; }

TQV_Phase InvalidPhase() { return TQV_Phase{0, std::numeric_limits<double>::quiet_NaN()}; }

}  // namespace

bool TQV_Phase::FromDouble(double x) {
  if (!FitsWhole(x)) {
    *this = InvalidPhase();
    return false;
  }
  const double t = std::trunc(x);
  Whole = static_cast<int64_t>(t);
  Fraction = x - t;
  return true;
}

bool TQV_Phase::IsValid() const { return FitsWhole(Fraction); }

TQV_Phase TQV_Phase::Normalized(int64_t whole, double fraction) {
  if (!FitsWhole(fraction)) return InvalidPhase();
  const double tf = std::trunc(fraction);
  int64_t step = static_cast<int64_t>(tf);
  const bool negative = static_cast<double>(whole) + fraction < 0;
  // A fraction of whole cycles moves entirely into the whole part; the sign rules below
  // would leave a fraction of exactly 1 behind.
  if (fraction != tf) {
    if (negative && fraction > 0) {
      if (__builtin_add_overflow(step, 1, &step)) return InvalidPhase();
    } else if (!negative && fraction < 0) {
      if (__builtin_sub_overflow(step, 1, &step)) return InvalidPhase();
    }
  }
  TQV_Phase p;
  if (__builtin_add_overflow(whole, step, &p.Whole)) return InvalidPhase();
  p.Fraction = fraction - static_cast<double>(step);
  return p;
}

void TQV_Phase::Normalize() { *this = Normalized(Whole, Fraction); }

std::string TQV_Phase::ToText() const {
  if (!IsValid()) return "NAN";
  if (std::fabs(Fraction) >= 1.0 || (Whole > 0 && Fraction < 0) || (Whole < 0 && Fraction > 0))
    return FloatToShortest(ToDouble());
  std::string s;
  if (Whole == 0 && Fraction < 0) s = "-0";
  else s = std::to_string(Whole);
  if (Fraction != 0.0) s += FloatToShortest(std::fabs(Fraction)).substr(1);  // drops the "0" of "0.25"
  return s;
}

TQV_DoubleValues ZeroCalibrationData() { return TQV_DoubleValues{}; }

void AppendPhase(std::string& out, const TQV_Phase& phase, int decimals, const TFormatSettings& fs) {
  const int d = std::clamp(decimals, 7, 11);
  const TQV_Phase n = TQV_Phase::Normalized(phase.Whole, phase.Fraction);
  if (!n.IsValid()) {
    out.append(PhaseTextWidth - 3, ' ');
    out += "NAN";
    return;
  }
  // Fraction digits of |f|: "0.xxxxxxx", or "1.0000000" when it rounds up to a whole cycle.
  char frac[32];
  auto r = FixedToChars(frac, frac + sizeof frac, std::fabs(n.Fraction), d);
  int64_t whole = n.Whole;
  if (frac[0] == '1') {
    if (__builtin_add_overflow(whole, n.Fraction < 0 ? -1 : 1, &whole)) {
      out.append(PhaseTextWidth - 3, ' ');
      out += "NAN";
      return;
    }
  }
  const bool negative = whole < 0 || (whole == 0 && n.Fraction < 0 && frac[0] != '1');
  char wbuf[24];
  char* w = wbuf;
  if (negative) *w++ = '-';
  const uint64_t mag = whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  w = std::to_chars(w, wbuf + sizeof wbuf, mag).ptr;
  const size_t start = out.size();
  const int wlen = static_cast<int>(w - wbuf);
  if (wlen < 25 - d) out.append(static_cast<size_t>(25 - d - wlen), ' ');
  out.append(wbuf, w);
  out.push_back(DecimalSeparatorOf(fs));
  out.append(frac + 2, r.ptr);
  if (out.size() - start > static_cast<size_t>(PhaseTextWidth)) out.resize(start + PhaseTextWidth);
}

std::string FormatPhase(const TQV_Phase& phase, int decimals, const TFormatSettings& fs) {
  std::string s;
  AppendPhase(s, phase, decimals, fs);
  return s;
}

TQV_DoubleValues ParseDoubleList(std::string_view text, const TFormatSettings& fs) {
  TQV_DoubleValues v{};
  std::vector<std::string> items;
  SplitString(text, ';', items);
  for (size_t i = 0; i < items.size() && i < v.size(); ++i) v[i] = StrToFloat(Trim(items[i]), fs);
  return v;
}

TQV_DoubleValues BigEndianToDoubles(std::string_view bytes, int32_t factor) {
  TQV_DoubleValues v{};
  const bool allZero = bytes.find_first_not_of('\x00') == std::string_view::npos;
  const bool allFF = bytes.find_first_not_of('\xFF') == std::string_view::npos;
  if (allZero || allFF) return v;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < v.size() && 4 * i + 4 <= bytes.size(); ++i) {
    const auto x = static_cast<int32_t>(LoadBE32(p + 4 * i));
    v[i] = x == -1 ? 0.0 : static_cast<double>(x) / factor;
  }
  return v;
}

// ----- end of phase values -----------------------------------------------------------------


// ===== Calibration table ==================================================================

TFormatSettings LPWFormatSettings(const TLPWSettings& s) {
  TFormatSettings fs;
  if (s.FormatSettings.DecimalSeparator != 0) fs.DecimalSeparator = s.FormatSettings.DecimalSeparator;
  if (s.FormatSettings.ThousandSeparator != 0) fs.ThousandSeparator = s.FormatSettings.ThousandSeparator;
  return fs;
}

void SetLPWFormatSettings(TLPWSettings& s, const TFormatSettings& fs) {
  s.FormatSettings.DecimalSeparator = fs.DecimalSeparator;
  s.FormatSettings.ThousandSeparator = fs.ThousandSeparator;
}

void ResetLPWChannel(TLPWChannel& c) { c = TLPWChannel{}; }

void ResetLPWSettings(TLPWSettings& s) {
  for (auto& c : s.Channels) ResetLPWChannel(c);
  s.EnabledCount = 0;
  s.ResetFlag = 0;
}

bool ParseLPWChannel(TLPWChannel& c, std::string_view text, const TFormatSettings& fs) {
  ResetLPWChannel(c);
  std::vector<std::string> items;
  SplitString(text, ';', items);
  if (items.size() < 3) return false;
  const char sep = DecimalSeparatorOf(fs);
  c.A = StrToFloat(ReplaceDecimalSeparator(Trim(items[0]), sep), fs);
  c.B = StrToFloat(ReplaceDecimalSeparator(Trim(items[1]), sep), fs);
  c.Enabled = (c.A != 0 && c.B != 0 && Trim(items[2]) != "0") ? 1 : 0;
  return true;
}

std::string LPWFloatToStr(double x, const TFormatSettings& fs) {
  if (x == 0) return "0";
  // Fixed-point holds at most 22 significant digits; beyond that the shortest form is exact.
  if (!std::isfinite(x) || std::fabs(x) >= 1e22) return FloatToShortest(x);
  return FormatFixed(x, 12, 0, DecimalSeparatorOf(fs));
}

std::string LPWChannelToStr(const TLPWChannel& c, const TFormatSettings& fs) {
  return LPWFloatToStr(c.A, fs) + ";" + LPWFloatToStr(c.B, fs) + ";" + (c.Enabled ? "1" : "0");
}

void CalcLPWChannelFactor(TLPWChannel& c) {
  c.Factor = (c.A != 0 && c.B != 0 && c.A != c.B) ? 1e7 / (c.A - c.B) : 1.0;
}

void CalcLPWFactors(TLPWSettings& s) {
  s.EnabledCount = 0;
  for (auto& c : s.Channels) {
    CalcLPWChannelFactor(c);
    if (c.Enabled) ++s.EnabledCount;
  }
}

bool LPWSettingsFromStr(TLPWSettings& s, std::string_view text, std::string& errorText) {
  ResetLPWSettings(s);
  errorText.clear();
  if (text.empty()) return true;
  const TFormatSettings fs = LPWFormatSettings(s);
  std::vector<std::string> items;
  SplitString(text, '/', items);
  try {
    for (size_t i = 0; i < items.size() && i < LPWChannelCount; ++i) {
      if (!ParseLPWChannel(s.Channels[i], items[i], fs)) {
        errorText = "Format error";
        return false;
      }
    }
  } catch (const EConvertError& e) {
    errorText = e.what();
    return false;
  }
  return true;
}

std::string LPWSettingsToStr(const TLPWSettings& s) {
  const TFormatSettings fs = LPWFormatSettings(s);
  std::string out;
  for (int i = 0; i < LPWChannelCount; ++i) {
    if (i) out += '/';
    out += LPWChannelToStr(s.Channels[i], fs);
  }
  return out;
}

std::string LPWSettingsToBytes(const TLPWSettings& s) {
  std::string img(LPWImageSize, '\0');
  for (int b = 0; b < 4; ++b) {
    char* block = img.data() + 128 * b;
    block[0] = static_cast<char>(b + 1);
    for (int k = 0; k < 6; ++k) {
      const TLPWChannel& c = s.Channels[6 * b + k];
      std::memcpy(block + 1 + 17 * k, &c.A, 8);
      std::memcpy(block + 9 + 17 * k, &c.B, 8);
      block[17 + 17 * k] = c.Enabled ? 1 : 0;
    }
  }
  return img;
}

TLPWSettings LPWSettingsFromApplication(const void* record) {
  TLPWSettings s;
  if (record == nullptr) return s;
  const auto* p = static_cast<const uint8_t*>(record);
  for (int i = 0; i < LPWChannelCount; ++i) {
    const uint8_t* c = p + offsetof(TLPWSettings, Channels) + i * sizeof(TLPWChannel);
    std::memcpy(&s.Channels[i].A, c + offsetof(TLPWChannel, A), 8);
    std::memcpy(&s.Channels[i].B, c + offsetof(TLPWChannel, B), 8);
    s.Channels[i].Enabled = c[offsetof(TLPWChannel, Enabled)] != 0 ? 1 : 0;
  }
  return s;
}

// ----- end of calibration table ------------------------------------------------------------


// ===== Binary report record and internal report ===========================================

size_t TQV_BinReport::HeaderBytes(uint8_t out[BinReportHeaderSize]) const {
  std::memcpy(out, Magic, 4);
  out[4] = Type;
  out[5] = ValueCount;
  StoreLE16(out + 6, Code);
  StoreLE32(out + 8, CounterOrFlags);
  StoreLE32(out + 12, Control);
  return BinReportHeaderSize;
}

bool TQV_BinReport::ParseFromBytes(const uint8_t* data, size_t size, bool headerOnly) {
  if (data == nullptr || size < BinReportHeaderSize) return false;
  std::memcpy(Magic, data, 4);
  Type = data[4];
  ValueCount = data[5];
  Code = LoadLE16(data + 6);
  CounterOrFlags = LoadLE32(data + 8);
  Control = LoadLE32(data + 12);
  if (!IsMagicValid() || ValueCount > BinReportMaxValues) return false;
  if (headerOnly) return true;
  const size_t valuesSize = 8u * ValueCount;
  if (size - BinReportHeaderSize < valuesSize) return false;
  std::memcpy(Values, data + BinReportHeaderSize, valuesSize);
  return true;
}

void TQV_BinReport::Clear() { *this = TQV_BinReport{}; }

bool TQV_BinReport::IsMagicValid() const { return std::memcmp(Magic, BinReportMagic.data(), 4) == 0; }

std::string TQV_BinReport::ToBytes() const {
  if (IsEmpty()) return {};
  std::string s(static_cast<size_t>(GetSize()), '\0');
  HeaderBytes(reinterpret_cast<uint8_t*>(s.data()));
  std::memcpy(s.data() + BinReportHeaderSize, Values, static_cast<size_t>(GetValuesSize()));
  return s;
}

bool TQV_BinReport::HasSecondMagic(std::string_view bytes) {
  return bytes.size() >= BinReportHeaderSize && bytes.substr(8, 4) == BinReportMagic;
}

int TQV_BinReport::FindMagicInValues() const {
  for (int i = 0; i < Count(); ++i)
    if (std::memcmp(Values + 8 * i, BinReportMagic.data(), 4) == 0) return i + 1;
  return 0;
}

size_t FindNextMagic(std::string_view bytes) {
  if (bytes.size() <= 4) return 0;
  const size_t pos = bytes.find(BinReportMagic, 4);
  return pos == std::string_view::npos ? 0 : pos + 1;
}

TQV_BinReport TQV_BinReport::MakeMessage(std::string_view text) {
  // The values hold a length byte and at most 191 bytes; a longer text is cut rather than
  // written past the record.
  text = text.substr(0, BinReportMaxMessageText);
  TQV_BinReport r;
  std::memcpy(r.Magic, BinReportMagic.data(), 4);
  r.Type = 'p';
  r.Code = 0x7030;
  r.Values[0] = static_cast<uint8_t>(text.size());
  std::memcpy(r.Values + 1, text.data(), text.size());
  r.ValueCount = static_cast<uint8_t>((text.size() + 1 + 7) / 8);
  return r;
}

TQV_BinReport TQV_BinReport::MakeDataLossMessage(std::string_view text) {
  TQV_BinReport r = MakeMessage("7F21: " + std::string(text));
  r.Code = 0x7F21;
  return r;
}

uint64_t TQV_BinReport::GetValue(int i) const {
  return (i >= 0 && i < Count()) ? LoadLE64(Values + 8 * i) : 0;
}

double TQV_BinReport::GetDouble(int i) const { return std::bit_cast<double>(GetValue(i)); }

int TQV_BinReport::GetInterval() const { return IsMeasurement() ? IntervalFromIndex(Type & 0x0F) : -1; }

int TQV_BinReport::GetReportHeader(bool newFormat) const {
  if (!IsMeasurement()) return 0xFFFF;
  return Type * 256 + GetScrambler(newFormat) * 16 + (newFormat ? GetFlags() * 64 : 0);
}

std::string_view TQV_BinReport::GetPayloadBytes() const {
  const auto* v = reinterpret_cast<const char*>(Values);
  if (IsMeasurement() || Is7900() || Count() == 0) return {};
  if (IsToolsRaw() || Is7EFF()) return std::string_view(v, static_cast<size_t>(GetValuesSize()));
  const size_t n = std::min<size_t>(Values[0], static_cast<size_t>(GetValuesSize()) - 1);
  return std::string_view(v + 1, n);
}

namespace {

uint8_t RecordByteSum(const TQV_BinReport& r) {
  uint8_t head[BinReportHeaderSize];
  r.HeaderBytes(head);
  uint8_t sum = 0;
  for (uint8_t b : head) sum = static_cast<uint8_t>(sum + b);
  for (int i = 0; i < r.GetValuesSize(); ++i) sum = static_cast<uint8_t>(sum + r.Values[i]);
  return sum;
}

// Measurement values of the types below 0x20 carry flag bits in their exponent.
double RestoreFlaggedDouble(uint64_t raw) {
  uint8_t top = static_cast<uint8_t>(raw >> 56);
  top &= static_cast<uint8_t>(~0x3C);
  if ((top & 0x40) == 0) top |= 0x3C;
  raw = (raw & 0x00FFFFFFFFFFFFFFull) | (uint64_t{top} << 56);
  return std::bit_cast<double>(raw);
}

void AppendUInt(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string TQV_BinReport::GetCheckSumError() const {
  const uint8_t sum = RecordByteSum(*this);
  if (sum == 0) return {};
  std::string s = "CheckSum: ";
  AppendHexNumber(s, GetCheckSum(), 2);
  s += " Sum: ";
  AppendHexNumber(s, sum, 2);
  return s;
}

std::string TQV_BinReport::HeaderToText(bool newFormat) const {
  std::string s = "Magic: " + GetMagic() + " Type: 0x";
  AppendHexNumber(s, Type, 2);
  s += " ValueCount: ";
  AppendUInt(s, ValueCount);
  if (IsMessage()) {
    s += " Message: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (Is7020()) {
    s += " Header: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (IsStatus()) {
    s += " Status: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (IsNVS()) {
    s += " NVS ";
    s += static_cast<char>(Code & 0xFF);
    s += ' ';
    AppendUInt(s, Code >> 8);
  } else {
    s += " FPGAtime: ";
    AppendUInt(s, Code);
  }
  if (Is100msCounter() || (IsMeasurement() && !newFormat)) {
    s += " 100msCounter: ";
    AppendUInt(s, CounterOrFlags);
  } else {
    s += " Flags: 0x";
    AppendHexNumber(s, CounterOrFlags, 8);
  }
  s += " CheckSum: 0x";
  AppendHexNumber(s, GetCheckSum(), 2);
  s += " UserID: 0x";
  AppendHexNumber(s, (Control >> 20) & 0xF, 1);
  s += " Scrambler: 0x";
  AppendHexNumber(s, (Control >> 18) & 3, 1);
  s += " BufferPtr: 0x";
  AppendHexNumber(s, GetBufferPtr(), 5);
  return s;
}

std::string TQV_BinReport::ValuesToText() const {
  std::string s = " Values: ";
  if (IsMessage()) {
    s.append(GetPayloadBytes());
    s += '=';
  }
  const bool asNumber = Is7100() || IsDebug() || Is7EFF();
  for (int i = 0; i < Count(); ++i) {
    if (i) s += "; ";
    s += "0x";
    if (asNumber) AppendHexNumber(s, GetValue(i), 16);
    else AppendHex(s, std::string_view(reinterpret_cast<const char*>(Values + 8 * i), 8));
  }
  return s;
}

std::string TQV_BinReport::ToLogText(bool newFormat) const {
  if (IsEmpty()) return {};
  return HeaderToText(newFormat) + ValuesToText();
}

std::string TQV_BinReport::HeaderToShortText() const {
  if (!IsMagicValid()) return StrToHex(ToBytes());
  std::string s;
  AppendHex(s, std::string_view(reinterpret_cast<const char*>(Magic), 4));
  s += ' ';
  AppendHexNumber(s, Type, 2);
  s += ' ';
  AppendHexNumber(s, ValueCount, 2);
  s += ' ';
  std::string code;
  if (IsNVS()) {
    code += static_cast<char>(Code & 0xFF);
    AppendUInt(code, Code >> 8);
  } else if (IsMessage()) {
    code += 'x';
    AppendHexNumber(code, Code, 4);
  } else if (IsStatus()) {
    code += 'x';
    AppendHexNumber(code, Code, 2);
  } else {
    AppendUInt(code, Code);
  }
  if (code.size() < 5) s.append(5 - code.size(), ' ');
  s += code;
  s += ' ';
  AppendHexNumber(s, CounterOrFlags, 8);
  s += ' ';
  AppendHexNumber(s, GetCheckSum(), 2);
  s += ' ';
  AppendHexNumber(s, (Control >> 20) & 0xF, 1);
  s += ' ';
  AppendHexNumber(s, (Control >> 18) & 3, 1);
  s += ' ';
  AppendHexNumber(s, GetBufferPtr(), 5);
  s += ' ';
  if (Is7EFF()) {
    for (int i = 0; i < Count(); ++i) {
      const uint64_t v = GetValue(i);
      AppendHexNumber(s, v & 0xFFFFFFFFu, 8);
      s += ' ';
      AppendHexNumber(s, v >> 32, 8);
      s += ' ';
    }
    return s;
  }
  AppendHex(s, std::string_view(reinterpret_cast<const char*>(Values), static_cast<size_t>(GetValuesSize())));
  if (Type < 0x60) {
    s += "   ";
    for (int i = 0; i < Count(); ++i) {
      AppendShortest(s, Type < 0x20 ? RestoreFlaggedDouble(GetValue(i)) : GetDouble(i));
      s += ' ';
    }
  }
  return s;
}

void TQV_BinReport::ToLegacyReport(std::string& out, bool newFormat) const {
  out.clear();
  const auto* values = reinterpret_cast<const char*>(Values);
  const auto valuesSize = static_cast<size_t>(GetValuesSize());
  auto code = [&out](uint16_t c) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  };
  const uint8_t headerByte = static_cast<uint8_t>(GetScrambler(newFormat) * 16 + (newFormat ? GetFlags() * 64 : 0));
  if (IsMeasurement()) {
    out.push_back(static_cast<char>(Type));
    out.push_back(static_cast<char>(headerByte));
    out.append(values, valuesSize);
    return;
  }
  switch (Type) {
    case 'w':
      code(0x7900);
      out.append(values, valuesSize);
      return;
    case 'r': {
      code(0x7016);
      uint8_t be[4];
      StoreBE32(be, CounterOrFlags);
      out.append(reinterpret_cast<const char*>(be), 4);
      return;
    }
    case 'p':
      code(Code);
      out.append(GetPayloadBytes());
      return;
    case 'x':
      if (IsNVSBlock() && GetNVSPage() == 0) {
        code(0x7901);
        out.append(GetPayloadBytes());
        return;
      }
      if (IsNVSBlock() && GetNVSPage() >= 1 && GetNVSPage() <= 4) {
        code(0x7902);
        out.append(GetPayloadBytes());
        return;
      }
      if (IsNVS7019()) {
        code(0x7019);
        out.append(GetPayloadBytes());
        return;
      }
      break;
    case 's':
      if (Is7020()) {
        code(0x7020);
        out.push_back(static_cast<char>(Code & 0xFF));
        out.push_back(static_cast<char>(headerByte));
        return;
      }
      if (IsBufferCleared()) return code(0x7022);
      if (IsTooManyUsers()) {
        code(0x7FFA);
        out += "Too many users";
        return;
      }
      if (Is7EFE()) return code(0x7EFE);
      if (Is7EFD()) return code(0x7EFD);
      if (IsTransmitBufferOverflow()) {
        code(0x7FF2);
        out += "Transmit Buffer Overflow";
        return;
      }
      break;
    case 't':
      code(0x7100);
      for (int i = 0; i < Count(); ++i) {
        out += ' ';
        AppendHexNumber(out, GetValue(i) & 0xFFFFFFFFu, 8);
      }
      return;
    case '}':
      code(0x7EFF);
      for (int i = 0; i < Count(); ++i) {
        const uint64_t v = GetValue(i);
        out += ';';
        AppendHexNumber(out, v & 0xFFFFFFFFu, 8);
        out += ';';
        AppendHexNumber(out, v >> 32, 8);
      }
      return;
    default:
      break;
  }
  // Everything without a report of its own (NVS blocks of pages above 4 included) is shown
  // as a dump of the record from its type byte on.
  code(0x7F20);
  uint8_t head[BinReportHeaderSize];
  HeaderBytes(head);
  AppendHex(out, std::string_view(reinterpret_cast<const char*>(head) + 4, BinReportHeaderSize - 4));
  AppendHex(out, std::string_view(values, valuesSize));
}

std::string TQV_BinReport::ToLegacyReport(bool newFormat) const {
  std::string s;
  ToLegacyReport(s, newFormat);
  return s;
}

std::string Make7016Report(uint32_t value) {
  std::string s = "\x70\x16";
  s += IntToBytesBE(value);
  return s;
}

std::vector<uint8_t> Make7016ReportBytes(uint32_t value) { return StringToBytes(Make7016Report(value)); }

// ----- end of binary report record ---------------------------------------------------------


// ===== Application report record ==========================================================

namespace {

std::string LengthText(const char* prefix, int64_t n, const char* suffix) {
  char buf[24];
  return std::string(prefix) + std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr) + suffix;
}

bool IsTextMessageCode(uint16_t code) {
  return code == 0x7001 || code == 0x7022 || code == 0x7030 || code == 0x7F23 || code == 0x7F40;
}

}  // namespace

void TQV_ReportStruct::Clear() { *this = TQV_ReportStruct{}; }

// Stores kind, code and data; the caller has checked 0 <= length <= 496.
void TQV_ReportStruct::Store(TQV_ValueKind kind, uint16_t code, int32_t length, const void* bytes) {
  Kind = kind;
  ReportCode = code;
  DataLength = length;
  if (length > 0) std::memmove(Data, bytes, static_cast<size_t>(length));
  // Nothing of an earlier report stays behind the new data, except decimals that a caller
  // may still set for a data length that leaves them room.
  const int32_t from = length <= ReportDecimalsOffset ? length : std::max(length, ReportDecimalsOffset + 24);
  std::memset(Data + from, 0, static_cast<size_t>(ReportDataSize - from));
}

void TQV_ReportStruct::SetError(TQV_ErrorCode code, std::string_view text) {
  if (text.size() > static_cast<size_t>(ReportDataSize)) {
    const std::string t = LengthText("Error text too long (", static_cast<int64_t>(text.size()), ")");
    ErrorCode = QV_Err_BadFormat;
    Store(TQV_ValueKind::Error, ReportCode, static_cast<int32_t>(t.size()), t.data());
    return;
  }
  ErrorCode = code;
  Store(TQV_ValueKind::Error, ReportCode, static_cast<int32_t>(text.size()), text.data());
}

void TQV_ReportStruct::SetMessage(uint16_t code, int32_t length, const void* bytes) {
  if (length > ReportDataSize) return SetError(QV_Err_BadFormat, LengthText("Message too long (", length, ")"));
  if (length < 0 || (length > 0 && bytes == nullptr))
    return SetError(QV_Err_BadFormat, LengthText("Invalid data len ", length, ""));
  Store(TQV_ValueKind::Message, code, length, bytes);
}

void TQV_ReportStruct::Set7016(uint32_t value) {
  uint8_t be[4];
  StoreBE32(be, value);
  SetMessage(0x7016, 4, be);
}

void TQV_ReportStruct::SetDoublesFromBytes(uint16_t code, int32_t length, const void* bytes) {
  if (length < 0 || length > ReportDataSize || length % 8 != 0 || (length > 0 && bytes == nullptr))
    return SetError(QV_Err_BadFormat, LengthText("Invalid data len ", length, ""));
  Store(TQV_ValueKind::Double, code, length, bytes);
}

void TQV_ReportStruct::SetDoubles(uint16_t code, int count, const double* values) {
  count = values == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  Store(TQV_ValueKind::Double, code, count * 8, values);
}

void TQV_ReportStruct::SetInt32Values(uint16_t code, int count, const int32_t* values) {
  count = values == nullptr ? 0 : std::clamp(count, 0, ReportMaxInt32Values);
  Store(TQV_ValueKind::Int32, code, count * 4, values);
}

void TQV_ReportStruct::SetInt32Pairs(uint16_t code, int count, const TQV_Int32Pair* items) {
  static_assert(sizeof(TQV_Int32Pair) == 8);
  count = items == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  Store(TQV_ValueKind::Int32, code, count * 8, items);
}

void TQV_ReportStruct::SetPhases(uint16_t code, int count, const TQV_Phase* phases) {
  count = phases == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  Store(TQV_ValueKind::Phase, code, count * 16, phases);
}

void TQV_ReportStruct::SetDecimals(const uint8_t decimals[24]) {
  std::memcpy(Data + ReportDecimalsOffset, decimals, 24);
}

void TQV_ReportStruct::ClearDecimals() { std::memset(Data + ReportDecimalsOffset, 0, 24); }

std::string TQV_ReportStruct::GetErrorText() const {
  return Kind == TQV_ValueKind::Error ? GetDataString() : std::string();
}

int32_t TQV_ReportStruct::GetReportCode() const {
  return (Kind == TQV_ValueKind::None || Kind == TQV_ValueKind::Error) ? -1 : ReportCode;
}

int TQV_ReportStruct::GetValueCount() const {
  int size = 0;
  switch (Kind) {
    case TQV_ValueKind::Phase: size = 16; break;
    case TQV_ValueKind::Double: size = 8; break;
    case TQV_ValueKind::Int32: size = 4; break;
    default: return 0;
  }
  return Length() % size == 0 ? Length() / size : 0;
}

std::string TQV_ReportStruct::GetDataString() const {
  return std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length()));
}

int32_t TQV_ReportStruct::GetDataWord() const { return Length() > 1 ? LoadBE16(Data) : 0xFFFF; }

int64_t TQV_ReportStruct::GetDataUInt32() const { return Length() > 3 ? int64_t{LoadBE32(Data)} : -1; }

int64_t TQV_ReportStruct::GetTimestamp() const {
  return (ReportCode == 0x7015 || ReportCode == 0x7016) ? GetDataUInt32() : -1;
}

TQV_DoubleValues TQV_ReportStruct::GetDoubles() const {
  TQV_DoubleValues v{};
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_Int32Values TQV_ReportStruct::GetInt32Values() const {
  TQV_Int32Values v{};
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_PhaseValues TQV_ReportStruct::GetPhases() const {
  TQV_PhaseValues v{};
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_Decimals TQV_ReportStruct::GetDecimals() const {
  TQV_Decimals d{};
  std::memcpy(d.data(), Data + ReportDecimalsOffset, d.size());
  return d;
}

void TQV_ReportStruct::ToText(std::string& out, const TFormatSettings& fs) const {
  out.clear();
  const auto* data = reinterpret_cast<const char*>(Data);
  const auto len = static_cast<size_t>(Length());
  const std::string_view bytes(data, len);
  if (Kind == TQV_ValueKind::None) return;
  if (Kind == TQV_ValueKind::Error) {
    out += "ERROR ";
    out += GetErrorName(ErrorCode);
    out += ": ";
    out.append(bytes);
    return;
  }
  AppendHexNumber(out, ReportCode, 4);
  switch (Kind) {
    case TQV_ValueKind::Message: {
      if (ReportCode != 0x7001) out += "; ";
      const uint16_t c = ReportCode;
      if (IsTextMessageCode(c) || c == 0x7902 || c == 0x7100 || c >= 0x7FF0) {
        out.append(bytes);
      } else if (c == 0x7015 || c == 0x7016) {
        int64_t v = 0;
        if (len == 4) v = static_cast<int32_t>(LoadBE32(Data));
        else if (len == 2) v = LoadBE16(Data);
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      } else if (c == 0x7020) {
        if (len == 2) {
          out += '$';
          AppendHexNumber(out, LoadBE16(Data), 4);
        } else {
          out.append(bytes);
        }
      } else if (len == 2) {
        AppendHexNumber(out, LoadBE16(Data), 4);
      } else if (len == 4) {
        AppendHexNumber(out, LoadBE32(Data), 8);
      } else {
        AppendHex(out, bytes);
      }
      return;
    }
    case TQV_ValueKind::Phase: {
      out += ';';
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        TQV_Phase p;
        std::memcpy(&p, Data + 16 * i, sizeof p);
        AppendPhase(out, p, Data[ReportDecimalsOffset + i], fs);
      }
      return;
    }
    case TQV_ValueKind::Double: {
      out += ';';
      const char sep = DecimalSeparatorOf(fs);
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        double v;
        std::memcpy(&v, Data + 8 * i, sizeof v);
        if (ReportCode == 0x7900) AppendFixed(out, v, 2, 13, sep);
        else if (ReportCode == 0x7901) AppendFixed(out, v, 3, 14, sep);
        else AppendFixed(out, v / 1000, 11, 26, sep);
      }
      return;
    }
    case TQV_ValueKind::Int32: {
      out += ';';
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        int32_t v;
        std::memcpy(&v, Data + 4 * i, sizeof v);
        AppendHexNumber(out, static_cast<uint32_t>(v), 8);
      }
      return;
    }
    default:
      return;
  }
}

std::string TQV_ReportStruct::ToText(const TFormatSettings& fs) const {
  std::string s;
  ToText(s, fs);
  return s;
}

std::string TQV_ReportStruct::ToLogText() const {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length()));
  if (Kind == TQV_ValueKind::None) return {};
  if (Kind == TQV_ValueKind::Error) return "Error " + GetErrorName(ErrorCode) + ": " + std::string(bytes);
  std::string s = GetKindName();
  s += " ms=";
  s += IntToStrSep(TimeMs, '.');
  s += " header=0x";
  AppendHexNumber(s, ReportCode, 4);
  s += " len=";
  char buf[24];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, DataLength).ptr);
  switch (Kind) {
    case TQV_ValueKind::Message:
      if (bytes.size() == 2) {
        s += " 0x";
        AppendHexNumber(s, LoadBE16(Data), 4);
      } else if (bytes.size() == 4) {
        s += " 0x";
        AppendHexNumber(s, LoadBE32(Data), 8);
      } else if (IsTextMessageCode(ReportCode) || ReportCode == 0x7100 || ReportCode >= 0x7FF0) {
        s += ' ';
        s.append(bytes);
      } else {
        s += ' ';
        AppendHex(s, bytes);
      }
      break;
    case TQV_ValueKind::Phase:
      s += " Phases: ";
      for (int i = 0; i < GetValueCount(); ++i) {
        TQV_Phase p;
        std::memcpy(&p, Data + 16 * i, sizeof p);
        s += ' ';
        s += p.ToText();
      }
      break;
    case TQV_ValueKind::Double:
      s += " Doubles:";
      for (int i = 0; i < GetValueCount(); ++i) {
        double v;
        std::memcpy(&v, Data + 8 * i, sizeof v);
        s += ' ';
        AppendShortest(s, v);
      }
      break;
    case TQV_ValueKind::Int32:
      s += " Int32:  ";
      for (int i = 0; i < GetValueCount(); ++i) {
        int32_t v;
        std::memcpy(&v, Data + 4 * i, sizeof v);
        s += ' ';
        AppendHexNumber(s, static_cast<uint32_t>(v), 8);
      }
      break;
    default:
      break;
  }
  return s;
}

// ----- end of application report record ----------------------------------------------------

}  // namespace qv
