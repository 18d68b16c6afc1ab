// The small value types of QV_CommonTypes.h: the name tables, the statistics, the device
// information with its process-wide list, the receive event, the phase values and the
// calibration table. Only the event, a device information and the list are shared between
// threads, each under its own FLock (see the header); the report records are in
// QV_ReportRecords.cpp.
#include "core/QV_CommonTypes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/SysHelpers.h"
#include "platform/EventFd.h"

namespace qv {

namespace {
// Indexed directly by the error code, so the order here must match the code values. Codes past the
// end print as plain success in GetErrorName.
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
// The build fails whenever the table's length is not 51, so adding or removing a name means
// changing this count as well.
static_assert(std::size(kErrorNames) == 51);

// Indexed by command kind; GetCommandKindName names a kind past the end by its number instead.
constexpr const char* kCommandKindNames[] = {"none",       "interval", "mode",   "scrambler",
                                             "channel",    "PhaseReset", "Login", "readNVS"};
// This table and the next two are read through NameOrEmpty, so a value past the end gives an empty
// string, not a lookup outside the array.
constexpr const char* kPeerTypeNames[] = {"unknown", "Coldfire", "ESP"};
constexpr const char* kFPGAVendorNames[] = {"unknown", "cleared", "Altera", "MicroSemi"};
constexpr const char* kValueKindNames[] = {"None", "Error", "Message", "Phase", "Double", "Int32"};

// N is deduced from the array itself, so every table keeps its own bound without a separate count.
template <size_t N>
std::string NameOrEmpty(const char* const (&table)[N], uint8_t v) {
  return v < N ? std::string(table[v]) : std::string();
}
}  // namespace

// Code 51 and above gives "QV_No_Err", the same text as code 0.
std::string GetErrorName(uint8_t code) { return code < std::size(kErrorNames) ? kErrorNames[code] : "QV_No_Err"; }

std::string GetCommandKindName(uint8_t kind) {
  if (kind < std::size(kCommandKindNames)) return kCommandKindNames[kind];
  // For example, kind 9 gives "unknown 9".
  return "unknown " + std::to_string(kind);
}

std::string GetPeerTypeName(uint8_t type) { return NameOrEmpty(kPeerTypeNames, type); }
std::string GetFPGAVendorName(uint8_t vendor) { return NameOrEmpty(kFPGAVendorNames, vendor); }
std::string GetValueKindName(uint8_t kind) { return NameOrEmpty(kValueKindNames, kind); }


// ===== Statistics =========================================================================

void TQV_FillLevel::Clear() { *this = TQV_FillLevel{}; }

// This repeats the MaxSinceEmpty rule of the two-argument overload only to decide whether a new
// peak arises. Example: Peak 10 and MaxSinceEmpty 8. Then n = 12 reads the clock, while n = 9
// makes 9, which is not above 10, so the old PeakTime is passed and then left unused.
void TQV_FillLevel::SetLevel(uint32_t n) {
  // The clock is read only for a new peak: the level changes on every ring write.
  const uint32_t maxSinceEmpty = n > 0 ? std::max(MaxSinceEmpty, n) : 0;
  SetLevel(n, maxSinceEmpty > Peak ? Now() : PeakTime);
}

// MaxSinceEmpty falls to 0 whenever the level reaches 0, so it tracks the highest level since the
// ring was last empty. Peak only rises, and Changed is only ever set here, never cleared.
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

// Peak drops to 0 here, so the next SetLevel with any n above 0 records a new peak at once, with
// its time.
void TQV_FillLevel::AddOverflow(double now) {
  ++OverflowCount;
  LastOverflowTime = now;
  Peak = 0;
  PeakTime = 0;
  Changed = true;
}

// The overloads without a time read Now() once and pass it on; the overloads with a time let a
// caller share one clock reading.
void TQV_Statistics::AddReSync() { AddReSync(Now()); }

void TQV_Statistics::AddReSync(double now) {
  ++ReSyncCount;
  LastReSyncTime = now;
}

void TQV_Statistics::Reset() { Reset(Now()); }

// Default construction clears every counter and time. StartTime is assigned afterwards so that it
// alone carries the reset moment.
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
  // WaitFor's predicate takes the flag by exchange, so one set releases at most one waiter. Waking
  // more would only make the others find the flag already taken.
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

// The flag is consumed on the way out, so each set satisfies a single wait, like an auto-reset
// event. An ms of 0 only polls.
TWaitResult TQV_Event::WaitFor(uint32_t ms) {
  if (FSet.exchange(false)) return wrSignaled;
  if (ms == 0) return wrTimeout;
  // The deadline is fixed before the lock is taken, so time spent waiting for FLock counts against
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(FLock);
  // The waiter counts itself while holding FLock, before wait_until first tests the predicate.
  // This is the order that SetEvent's FWaiters check relies on.
  FWaiters.fetch_add(1);
  // Spurious wake-ups test the flag again. At the deadline, wait_until tests the predicate one
  // last time, so a set arriving at that moment still counts as signalled and is consumed.
  const bool signalled = FCond.wait_until(lock, deadline, [this] { return FSet.exchange(false); });
  FWaiters.fetch_sub(1);
  return signalled ? wrSignaled : wrTimeout;
}

namespace {
// Writes the lowest nibble last and drops any bits above digits. Example: HexDigits(0x1ABC, 3)
// gives "ABC". The buffer holds 8 characters, so digits must stay at 8 or below.
std::string HexDigits(uint32_t value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  return std::string(text, static_cast<size_t>(digits));
}

// Puts ';' only between entries, so empty texts still hold their place. Three users "a", "", "b"
// give "a;;b".
std::string Joined(const std::array<std::string, TQV_DeviceInfo::UserCount>& texts) {
  std::string result;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) result += ';';
    result += texts[i];
  }
  return result;
}
}  // namespace

// The NaN start time means "not yet known", which ToString prints as "NaN". The MAC begins as the
// unknown text until a MAC setter recomputes it.
TQV_DeviceInfo::TQV_DeviceInfo() : FStartUTC(std::numeric_limits<double>::quiet_NaN()), FMAC(UnknownMacText) {
  FUser.fill("unknown");
  FUserU2.fill("unknown");
}

// An index outside 0..UserCount-1 reads as an empty string here and is ignored by the setters.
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

// Each generated accessor holds FLock for exactly one field, so a single read or write is
// consistent, but two calls in a row are not read together.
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
// FMAC is recomputed under the same lock hold as the store, so no reader ever sees a MAC text that
// disagrees with the fields it comes from.
#define QV_MAC_SETTER(Type, Name, Field) \
  void TQV_DeviceInfo::Name(Type value) { \
    std::lock_guard lock(FLock);          \
    Field = value;                        \
    FMAC = ComputeMACText();              \
  }

// Both firmware versions, the peer type and the serial number have only MAC setters below, so the
// cached FMAC that GetMACText returns follows every change to them.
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
  // Reads the fields without taking FLock; its only callers here are the MAC setters, which
  // already hold it. The main firmware version is used when positive, otherwise the U2 version,
  // otherwise 0.
  int32_t firmware = 0;
  if (FFirmwareVersion > 0)
    firmware = FFirmwareVersion;
  else if (FFirmwareVersionU2 > 0)
    firmware = FFirmwareVersionU2;
  // A Coldfire peer always qualifies; an ESP peer only from firmware 130 up. With firmware 129, an
  // ESP peer falls through to the MacPrefix24 form below.
  const bool serialBased =
      FPeerType == TQV_PeerType::Coldfire || (FPeerType == TQV_PeerType::ESP && firmware >= 130);
  if (serialBased) {
    std::string tail = "x:xx";
    if (FSerialNumber != -1) {
      // Keeps the low 12 bits as three hex digits and puts a colon after the first. Example:
      // serial 0x12345 leaves 0x345, giving "345", which becomes "3:45".
      const std::string digits = HexDigits(static_cast<uint32_t>(FSerialNumber) & 0xFFF, 3);
      tail = digits.substr(0, 1) + ":" + digits.substr(1);
    }
    return std::string(MacPrefix36) + tail;
  }
  if (FPeerType == TQV_PeerType::ESP) return std::string(MacPrefix24) + ":xx:xx:xx";
  return UnknownMacText;
}

// The serial is printed as 8 hex digits, so the unset serial -1 shows as FFFFFFFF.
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

// The caller must hold the list's FLock. Each SerialNumber() call then takes that item's own lock,
// so the order is always list lock, then item lock.
TQV_DeviceInfo* TQV_DeviceInfoList::FindLocked(int32_t serialNumber) {
  for (auto& item : FItems)
    if (item->SerialNumber() == serialNumber) return item.get();
  return nullptr;
}

// A null record or serial -1 gives -1. If the serial is already listed, the existing index is
// returned and the record passed in is destroyed when this returns. Indexes equal positions, and
// items are only ever appended.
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

// The lock ends when this returns, but the pointer stays usable while the list holds the item.
// Each record lives in its own unique_ptr, so growth of the vector does not move it.
TQV_DeviceInfo* TQV_DeviceInfoList::FindBySerialNumber(int32_t serialNumber) {
  std::lock_guard lock(FLock);
  return FindLocked(serialNumber);
}

// A new record gets its serial and its index as the next position. Its MAC text is already
// computed by SetSerialNumber.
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

// An index outside 0..Count()-1 gives nullptr.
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
  // While a list exists, a further call keeps that list.
  if (!g_deviceInfoList.load()) g_deviceInfoList = new TQV_DeviceInfoList;
}

// The exchange clears the pointer in the same step that takes it, so a second call deletes nullptr
// and does nothing.
void FreeDeviceInfoList() { delete g_deviceInfoList.exchange(nullptr); }

TQV_DeviceInfoList* DeviceInfoList() { return g_deviceInfoList.load(); }

// ----- end of device information and events ------------------------------------------------


// ===== Phase values and value lists =======================================================

namespace {

// Doubles at or beyond 2^63 in magnitude do not fit a whole part.
constexpr double kWholeLimit = 9223372036854775808.0;

// NaN and infinities fail, as do both ends. -2^63 is rejected here even though int64_t can hold
// it.
bool FitsWhole(double x) { return std::isfinite(x) && x > -kWholeLimit && x < kWholeLimit; }

// A NaN fraction is the only mark of an invalid phase, because IsValid tests the fraction alone.
TQV_Phase InvalidPhase() { return TQV_Phase{0, std::numeric_limits<double>::quiet_NaN()}; }

}  // namespace

// The fraction keeps the sign of x. For example, -2.75 becomes Whole -2 and Fraction -0.75.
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

// The result's fraction has the sign of the total and a magnitude below 1. Example: whole 3,
// fraction -0.25. The total 2.75 is positive, so step becomes -1, giving Whole 2 and Fraction
// 0.75. With fraction 2.5, step is 2, giving whole+2 and Fraction 0.5.
TQV_Phase TQV_Phase::Normalized(int64_t whole, double fraction) {
  if (!FitsWhole(fraction)) return InvalidPhase();
  const double tf = std::trunc(fraction);
  int64_t step = static_cast<int64_t>(tf);
  // The sign is judged on the total in double precision, so a whole part beyond 2^53 is rounded in
  // this comparison.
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
  // A fraction with a sign that does not match, or a magnitude of 1 or more, cannot be split into
  // digits, so the whole value is printed as one double. Otherwise Whole 3, Fraction 0.25 gives
  // "3" plus ".25", that is "3.25".
  if (std::fabs(Fraction) >= 1.0 || (Whole > 0 && Fraction < 0) || (Whole < 0 && Fraction > 0))
    return FloatToShortest(ToDouble());
  std::string s;
  // Without this, a value between -1 and 0 would lose its sign, because Whole prints as "0".
  if (Whole == 0 && Fraction < 0) s = "-0";
  else s = std::to_string(Whole);
  if (Fraction != 0.0) s += FloatToShortest(std::fabs(Fraction)).substr(1);  // drops the "0" of "0.25"
  return s;
}

// Value-initialised, so every entry is 0.0.
TQV_DoubleValues ZeroCalibrationData() { return TQV_DoubleValues{}; }

// Decimals are clamped to 7..11. The whole part is padded on the left to 25 - d characters, so
// with d = 7 a short whole part fills 18 characters before the separator.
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
  // The fraction rounded up to a full cycle, so the whole part moves one step away from zero in
  // the fraction's direction. Example: 2 and 0.99999999 with d = 7 print as "3.0000000".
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
  // The magnitude is negated in unsigned arithmetic, so the lowest int64_t value also gets its
  // correct digits.
  const uint64_t mag = whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  w = std::to_chars(w, wbuf + sizeof wbuf, mag).ptr;
  const size_t start = out.size();
  const int wlen = static_cast<int>(w - wbuf);
  if (wlen < 25 - d) out.append(static_cast<size_t>(25 - d - wlen), ' ');
  out.append(wbuf, w);
  out.push_back(DecimalSeparatorOf(fs));
  // Skips the leading "0." or "1." and keeps only the d fraction digits.
  out.append(frac + 2, r.ptr);
  // A whole part longer than its padding can push the text past PhaseTextWidth, so it is cut back
  // to that width.
  if (out.size() - start > static_cast<size_t>(PhaseTextWidth)) out.resize(start + PhaseTextWidth);
}

std::string FormatPhase(const TQV_Phase& phase, int decimals, const TFormatSettings& fs) {
  std::string s;
  AppendPhase(s, phase, decimals, fs);
  return s;
}

// Only the first v.size() items are read; entries with no item stay 0.
TQV_DoubleValues ParseDoubleList(std::string_view text, const TFormatSettings& fs) {
  TQV_DoubleValues v{};
  std::vector<std::string> items;
  SplitString(text, ';', items);
  for (size_t i = 0; i < items.size() && i < v.size(); ++i) v[i] = StrToFloat(Trim(items[i]), fs);
  return v;
}

// Text that is empty, all zero bytes or all 0xFF bytes gives all zeros. Otherwise each 4-byte
// big-endian signed word is divided by factor; a word of -1 reads as 0. Example: 00 00 30 39 with
// factor 1000 gives 12.345. Trailing bytes short of a full word are ignored.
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
  // A stored separator of 0 means "unset" and keeps the default of TFormatSettings.
  if (s.FormatSettings.DecimalSeparator != 0) fs.DecimalSeparator = s.FormatSettings.DecimalSeparator;
  if (s.FormatSettings.ThousandSeparator != 0) fs.ThousandSeparator = s.FormatSettings.ThousandSeparator;
  return fs;
}

void SetLPWFormatSettings(TLPWSettings& s, const TFormatSettings& fs) {
  s.FormatSettings.DecimalSeparator = fs.DecimalSeparator;
  s.FormatSettings.ThousandSeparator = fs.ThousandSeparator;
}

void ResetLPWChannel(TLPWChannel& c) { c = TLPWChannel{}; }

// The stored format settings are left as they are, so parsing after a reset still uses the chosen
// separators.
void ResetLPWSettings(TLPWSettings& s) {
  for (auto& c : s.Channels) ResetLPWChannel(c);
  s.EnabledCount = 0;
  s.ResetFlag = 0;
}

// The channel is reset first, so after a failed parse it holds defaults. It needs at least three
// ';' fields, and more are ignored. Example: "1.5;0;1" is disabled because B is 0.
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
  // Zero is caught first so that it always prints as the plain text "0".
  if (x == 0) return "0";
  // Fixed-point holds at most 22 significant digits; beyond that the shortest form is exact.
  if (!std::isfinite(x) || std::fabs(x) >= 1e22) return FloatToShortest(x);
  return FormatFixed(x, 12, 0, DecimalSeparatorOf(fs));
}

std::string LPWChannelToStr(const TLPWChannel& c, const TFormatSettings& fs) {
  return LPWFloatToStr(c.A, fs) + ";" + LPWFloatToStr(c.B, fs) + ";" + (c.Enabled ? "1" : "0");
}

void CalcLPWChannelFactor(TLPWChannel& c) {
  // Example: A 3 and B 1 give 1e7 / 2 = 5e6. A zero value or A equal to B gives 1.0, so the
  // division never has a zero divisor.
  c.Factor = (c.A != 0 && c.B != 0 && c.A != c.B) ? 1e7 / (c.A - c.B) : 1.0;
}

// The count starts again from 0 on each call, so repeated calls do not add up.
void CalcLPWFactors(TLPWSettings& s) {
  s.EnabledCount = 0;
  for (auto& c : s.Channels) {
    CalcLPWChannelFactor(c);
    if (c.Enabled) ++s.EnabledCount;
  }
}

// Empty text gives all-default channels and success. Channels without a '/' item keep their
// defaults, and items past LPWChannelCount are ignored. After a failure, the channels parsed
// before it stay set. Factors and EnabledCount are left for CalcLPWFactors.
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

// All LPWChannelCount channels are written, joined by '/', in the form that LPWSettingsFromStr
// reads back.
std::string LPWSettingsToStr(const TLPWSettings& s) {
  const TFormatSettings fs = LPWFormatSettings(s);
  std::string out;
  for (int i = 0; i < LPWChannelCount; ++i) {
    if (i) out += '/';
    out += LPWChannelToStr(s.Channels[i], fs);
  }
  return out;
}

// There are four 128-byte blocks, each starting with its number 1..4. Six 17-byte channel entries
// follow: A and B as 8 raw bytes each in host order, then the enabled byte. Channel 13 is in block
// 2, numbered 3, at offset 18. Bytes after 103 in each block stay zero.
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

// The record is read with TLPWSettings' own layout, one field at a time. Only A, B and Enabled are
// taken, with Enabled reduced to 0 or 1. Factors, the count and the format settings keep their
// defaults, and a null record gives defaults throughout.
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

}  // namespace qv
