// Small value types that every unit speaks in: error codes, enumerations and their texts,
// and (further down) the records that cross unit and ABI boundaries. The records' code is in
// QV_ReportRecords.cpp, the rest in QV_CommonTypes.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/CommonUtils.h"

namespace qv {

// ===== Error codes, enumerations and name tables ==========================================

using TQV_ErrorCode = uint8_t;

enum : TQV_ErrorCode {
  QV_No_Err = 0,
  QV_No_Err_ASCII = 1,
  QV_No_Err_Recovered = 2,
  QV_System_Err = 3,
  QV_Err_BadFormat = 4,
  QV_Err_BadFormatIgnore = 5,
  QV_Err_ReceiveBufferCleared = 6,
  QV_Err_ReceiveBufferOverflow = 7,
  QV_Err_DataTransferInterrupted = 8,
  QV_DLL_internalError = 9,
  QV_CmdIgnored = 10,
  QV_WriteError = 11,
  QV_DeviceNotConnected = 12,
  QV_DeviceNotFound = 13,
  QV_TooManyUser = 14,
  QV_HardwareFault = 15,
  QV_Err_Exception = 16,
  QV_Err_SourceNotFound = 17,
  QV_Err_DeviceResetted = 18,
  QV_CAN_Err = 19,
  QV_Err_EndOfFile = 20,
  QV_FTDI_ConfigError = 21,
  QV_FTDI_LoadError = 22,
  QV_FTDI_ReadError = 23,
  QV_FTDI_VCPError = 24,
  QV_Err_ServerDown = 25,
  QV_RpcCallFailed = 26,
  QV_RpcCallDenied = 27,
  QV_RpcResponseBadFormat = 28,
  QV_ServerNotConnected = 29,
  QV_NetworkNotConnected = 30,
  QV_SocketError = 31,
  QV_Err_CreateServerFailed = 32,
  QV_Err_StartServerFailed = 33,
  QV_Err_StopServerFailed = 34,
  QV_Err_ConnectFailed = 35,
  QV_Err_RequestTimeout = 36,
  QV_Err_RequestDenied = 37,
  QV_Err_RequestFailed = 38,
  QV_Err_ReceiveServerFailed = 39,
  QV_Err_RepeatRequest = 40,
  QV_Err_PingFailed = 41,
  QV_Err_Reconnected = 42,
  QV_Err_Disconnected = 43,
  QV_Err_AlreadyConnected = 44,
  QV_UYD_BufferToSmall = 45,
  QV_UYD_LibIdNotFound = 46,
  QV_UYD_LastError = 47,
  QV_UYD_Error = 48,
  QV_Err_NoWatch = 49,
  QV_Err_WatchErrorMsg = 50,
};

// The kind of command whose answer a device is waiting for.
enum class TQV_CommandKind : uint8_t {
  none = 0, interval = 1, mode = 2, scrambler = 3, channel = 4, PhaseReset = 5, Login = 6, readNVS = 7,
};

// Processor generation of the instrument at the other end of a connection.
enum class TQV_PeerType : uint8_t { unknown = 0, Coldfire = 1, ESP = 2, UYD = 3 };

enum class TQV_FPGAVendor : uint8_t { unknown = 0, cleared = 1, Altera = 2, MicroSemi = 3 };

// Kind of a report record handed to the application.
enum class TQV_ValueKind : uint8_t { None = 0, Error = 1, Message = 2, Phase = 3, Double = 4, Int32 = 5 };

std::string GetErrorName(uint8_t code);
std::string GetCommandKindName(uint8_t kind);
std::string GetPeerTypeName(uint8_t type);
std::string GetFPGAVendorName(uint8_t vendor);
std::string GetValueKindName(uint8_t kind);  // behind TQV_ReportStruct::GetKindName

inline std::string GetCommandKindName(TQV_CommandKind k) { return GetCommandKindName(static_cast<uint8_t>(k)); }
inline std::string GetPeerTypeName(TQV_PeerType t) { return GetPeerTypeName(static_cast<uint8_t>(t)); }
inline std::string GetFPGAVendorName(TQV_FPGAVendor v) { return GetFPGAVendorName(static_cast<uint8_t>(v)); }

// Measuring interval in milliseconds by interval index (command 0x20 + n, 4-bit header fields).
inline constexpr std::array<int32_t, 14> IntervalTable = {1,    2,    5,    10,   20,    50,   100,
                                                           200,  500,  1000, 2000, 5000, 10000, 20000};

// The interval of a 4-bit index as instruments send it; -1 for the indexes 14 and 15 that
// name no interval (and for anything else outside the table).
constexpr int32_t IntervalFromIndex(int index) {
  return (index >= 0 && index < static_cast<int>(IntervalTable.size())) ? IntervalTable[index] : -1;
}


// ===== Statistics: fill levels and throughput counters =====================================
// Date-time values below are local date-times (days since 1899-12-30). Each routine that
// stamps a time has an overload taking "now", so that callers with a clock of their own (and
// tests) decide what now is; the overload without it reads the local clock.

// A buffer's fill level with its peak and overflow history. Plain value: the owner serialises
// (a ring changes it under its lock, a device on its transport thread).
struct TQV_FillLevel {
  uint32_t Current = 0;
  uint32_t MaxSinceEmpty = 0;  // highest level since the level was last 0
  uint32_t Peak = 0;           // highest level since the last overflow or reset
  double PeakTime = 0;
  bool Changed = false;  // a new peak or an overflow; readers that report statistics clear it
  int32_t OverflowCount = 0;
  double LastOverflowTime = 0;

  void Clear();
  void SetLevel(uint32_t n);
  void SetLevel(uint32_t n, double now);
  void AddOverflow();
  void AddOverflow(double now);
};

// Throughput counters kept by every device. Plain value, changed by the thread that owns the
// device's transport.
struct TQV_Statistics {
  TQV_FillLevel ReceiveLevel;   // the device's receive ring
  int64_t TotalBytes = 0;       // bytes received
  TQV_FillLevel TransmitLevel;  // the instrument's own transmit buffer, as it reports it
  uint32_t ReSyncCount = 0;
  double LastReSyncTime = 0;
  double StartTime = 0;          // of the last reset
  int64_t RunningSinceMs = -1;   // first millisecond stamp seen after the reset; -1 until then

  void AddBytes(int64_t n) { TotalBytes += n; }
  void AddReSync();
  void AddReSync(double now);
  // Keeps the first stamp only.
  void SetRunningSince(int64_t ms) {
    if (RunningSinceMs == -1) RunningSinceMs = ms;
  }
  void Reset();
  void Reset(double now);
};

// ----- end of statistics -------------------------------------------------------------------


// ===== Device information and events ======================================================

// Result of a wait, one byte. TQV_Event produces only the first two; callers also handle the
// others.
enum TWaitResult : uint8_t { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// An event between two threads: a writer sets it, a reader waits for it. It starts not set;
// setting wakes one waiter, and every wait, signalled or timed out, leaves it not set (a wait
// consumes the signal). Waits run on the monotonic clock, so a change of the wall clock
// neither stretches nor cuts them. Setting and resetting cost no system call while nobody
// waits: a ring sets it on every write, mostly while its reader is busy.
class TEventFdSignal;

class TQV_Event {
 public:
  // The arguments exist for callers written against the classic event API; none changes the
  // behaviour above.
  explicit TQV_Event(const void* attributes = nullptr, bool manualReset = true, bool initialState = false,
                     const char* name = nullptr);
  virtual ~TQV_Event();
  TQV_Event(const TQV_Event&) = delete;
  TQV_Event& operator=(const TQV_Event&) = delete;

  // Set and reset are sequentially consistent with the caller's own atomics: a writer that
  // publishes and then sets, and a reader that resets and then looks, cannot both miss.
  void SetEvent();
  virtual void ResetEvent();  // virtual so that a test can act right at the reset
  // Waits until the event is set or ms milliseconds have passed.
  TWaitResult WaitFor(uint32_t ms);
  // An application's eventfd that every SetEvent also signals; set before the event is shared
  // with any thread, not owned.
  void SignalAlso(const TEventFdSignal* signal) { FSignal = signal; }

 private:
  const TEventFdSignal* FSignal = nullptr;
  std::mutex FLock;  // only waiters, and a setter that found one, take it
  std::condition_variable FCond;
  std::atomic<bool> FSet{false};
  std::atomic<uint32_t> FWaiters{0};  // threads inside WaitFor past the fast path
};

// The instrument maker's fixed address prefixes from which the MAC text is built: 36 bits
// (five groups, the last of one digit) and 24 bits.
inline constexpr const char* MacPrefix36 = "70:B3:D5:C4:2";
inline constexpr const char* MacPrefix24 = "00:1C:4A";
inline constexpr const char* UnknownMacText = "xx:xx:xx:xx:xx:xx";

// What the library knows about one instrument, kept once per serial number in the global
// device-information list. Devices on several threads update and read the same record, so
// every field is behind the record's own lock (taken with no other lock inside it).
class TQV_DeviceInfo {
 public:
  TQV_DeviceInfo();
  virtual ~TQV_DeviceInfo() = default;
  TQV_DeviceInfo(const TQV_DeviceInfo&) = delete;
  TQV_DeviceInfo& operator=(const TQV_DeviceInfo&) = delete;

  static constexpr int UserCount = 4;

  // The names of the instrument's logical users, and of the second controller's ("UserU2");
  // an index outside 0..3 reads "" and writes nothing.
  std::string User(int index) const;
  void SetUser(int index, std::string_view text);
  std::string UserU2(int index) const;
  void SetUserU2(int index, std::string_view text);

  int32_t FirmwareVersion() const;
  int32_t FirmwareVersionU2() const;
  double StartUTC() const;  // NaN while no start time is known
  void SetStartUTC(double value);
  uint32_t HardFeature() const;
  void SetHardFeature(uint32_t value);
  int32_t ListIndex() const;
  std::string IP() const;
  void SetIP(std::string_view text);
  std::string Mask() const;
  void SetMask(std::string_view text);
  bool IsGPL() const;
  void SetIsGPL(bool value);
  TQV_PeerType PeerType() const;
  int32_t SerialNumber() const;  // -1 while unknown

  // These four also recompute the MAC text.
  void SetFirmwareVersion(int32_t value);
  void SetFirmwareVersionU2(int32_t value);
  void SetPeerType(TQV_PeerType value);
  void SetSerialNumber(int32_t value);

  std::string GetMACText() const;
  // One line for the log: index, serial number, peer, users, firmware, start time, features,
  // addresses.
  virtual std::string ToString() const;

 private:
  friend class TQV_DeviceInfoList;
  void SetListIndex(int32_t index);
  std::string ComputeMACText() const;  // FLock held

  mutable std::mutex FLock;
  std::array<std::string, UserCount> FUser;
  std::array<std::string, UserCount> FUserU2;
  int32_t FFirmwareVersion = 0;
  int32_t FFirmwareVersionU2 = 0;
  double FStartUTC;
  uint32_t FHardFeature = 0;
  int32_t FListIndex = -1;
  std::string FIP;
  std::string FMask;
  bool FIsGPL = false;
  std::string FMAC;
  TQV_PeerType FPeerType = TQV_PeerType::unknown;
  int32_t FSerialNumber = -1;
};

// The process-wide owning list of device records, at most one per serial number. Records are
// added and never removed while the library is loaded, so a record pointer stays valid until
// unload. Additions and lookups run under the list's lock.
class TQV_DeviceInfoList {
 public:
  TQV_DeviceInfoList() = default;
  TQV_DeviceInfoList(const TQV_DeviceInfoList&) = delete;
  TQV_DeviceInfoList& operator=(const TQV_DeviceInfoList&) = delete;

  // -1 for no record or one without serial number; the index of the record already listed
  // under that serial number (the given record is then freed, not added); else the index the
  // given record was appended at.
  int32_t AddDeviceInfo(std::unique_ptr<TQV_DeviceInfo> record);
  // The record listed under the serial number, or null.
  TQV_DeviceInfo* FindBySerialNumber(int32_t serialNumber);
  // The record listed under the serial number, created and appended when there is none, as one
  // step, so that two devices of one instrument never make two records. Null for serial -1.
  TQV_DeviceInfo* FindOrAdd(int32_t serialNumber);
  TQV_DeviceInfo* Get(int32_t index);
  int32_t Count() const;

 private:
  TQV_DeviceInfo* FindLocked(int32_t serialNumber);  // FLock held
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TQV_DeviceInfo>> FItems;  // under FLock
};

// The global list: created at load, freed at unload; null outside that time.
void CreateDeviceInfoList();
void FreeDeviceInfoList();
TQV_DeviceInfoList* DeviceInfoList();

// ----- end of device information and events ------------------------------------------------


// ===== Phase values and value lists =======================================================
// (owned by the records work)

// A phase count as whole cycles plus a fraction, so that weeks of counting keep full
// resolution. Normalised: both parts carry the same sign (or are 0) and |Fraction| < 1.
// A phase whose Fraction is not finite is invalid: it stands for a value that could not be
// represented (a non-finite or out-of-range Double) and prints as "NAN".
struct TQV_Phase {
  int64_t Whole = 0;
  double Fraction = 0.0;

  void Clear() { Whole = 0; Fraction = 0.0; }
  // Whole := x truncated towards zero, Fraction := the rest. A value that is not finite or
  // does not fit the whole part gives an invalid phase and false.
  bool FromDouble(double x);
  double ToDouble() const { return static_cast<double>(Whole) + Fraction; }
  bool IsValid() const;
  void Normalize();
  static TQV_Phase Normalized(int64_t whole, double fraction);
  // Log text: 7 and 0.25 print as 7.25, -7 and -0.25 as -7.25, 0 and -0.25 as -0.25.
  std::string ToText() const;
};
static_assert(std::is_standard_layout_v<TQV_Phase> && std::is_trivially_copyable_v<TQV_Phase>);
static_assert(sizeof(TQV_Phase) == 16 && offsetof(TQV_Phase, Whole) == 0 &&
              offsetof(TQV_Phase, Fraction) == 8);

inline constexpr int PhaseTextWidth = 26;

using TQV_DoubleValues = std::array<double, 24>;
TQV_DoubleValues ZeroCalibrationData();

// The 26-character report text of a phase with 7 to 11 decimals (decimals outside are
// clamped). A fraction that rounds up to a whole cycle carries into the whole part.
std::string FormatPhase(const TQV_Phase& phase, int decimals, const TFormatSettings& fs);
void AppendPhase(std::string& out, const TQV_Phase& phase, int decimals, const TFormatSettings& fs);

// At most the first 24 items of a ";"-separated list; raises EConvertError for a bad number.
TQV_DoubleValues ParseDoubleList(std::string_view text, const TFormatSettings& fs);
// Consecutive big-endian Int32 groups divided by factor; FFFFFFFF gives 0.0; all zeros when
// the bytes are empty or all 0x00 or all 0xFF.
TQV_DoubleValues BigEndianToDoubles(std::string_view bytes, int32_t factor);

// ----- end of phase values -----------------------------------------------------------------


// ===== Calibration table ==================================================================
// (owned by the records work)

// The layout of these two records binds what the application hands to Multi_SimulatorLPW.
struct TLPWChannel {
  double A = 0.0;
  double B = 0.0;
  double Factor = 1.0;
  uint8_t Enabled = 0;  // a byte, not bool: any byte from outside must be a valid value
  uint8_t Reserved[7] = {};
};
static_assert(std::is_standard_layout_v<TLPWChannel> && std::is_trivially_copyable_v<TLPWChannel>);
static_assert(sizeof(TLPWChannel) == 32 && offsetof(TLPWChannel, A) == 0 && offsetof(TLPWChannel, B) == 8 &&
              offsetof(TLPWChannel, Factor) == 16 && offsetof(TLPWChannel, Enabled) == 24);

// Number format of the text form. An application passes zeros: a zero separator is the default.
struct TLPWFormat {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  uint8_t Reserved[374] = {};
};
static_assert(sizeof(TLPWFormat) == 376);

inline constexpr int LPWChannelCount = 24;
inline constexpr size_t LPWImageSize = 512;

struct TLPWSettings {
  // Where the record of the original interface kept a reference to its last parse error.
  // The library never reads or follows it; parse errors come back through an out parameter.
  uint64_t ErrorTextRef = 0;
  TLPWChannel Channels[LPWChannelCount] = {};
  int32_t EnabledCount = 0;
  int32_t Reserved1 = 0;
  TLPWFormat FormatSettings = {};
  uint8_t ResetFlag = 0;  // cleared on reset
  uint8_t Reserved2[7] = {};
};
static_assert(std::is_standard_layout_v<TLPWSettings> && std::is_trivially_copyable_v<TLPWSettings>);
static_assert(sizeof(TLPWSettings) == 1168 && offsetof(TLPWSettings, ErrorTextRef) == 0 &&
              offsetof(TLPWSettings, Channels) == 8 && offsetof(TLPWSettings, EnabledCount) == 776 &&
              offsetof(TLPWSettings, Reserved1) == 780 && offsetof(TLPWSettings, FormatSettings) == 784 &&
              offsetof(TLPWSettings, ResetFlag) == 1160 && offsetof(TLPWSettings, Reserved2) == 1161);

TFormatSettings LPWFormatSettings(const TLPWSettings& s);
void SetLPWFormatSettings(TLPWSettings& s, const TFormatSettings& fs);

void ResetLPWChannel(TLPWChannel& channel);
void ResetLPWSettings(TLPWSettings& s);
// Raises EConvertError for a bad number; false for fewer than 3 items.
bool ParseLPWChannel(TLPWChannel& channel, std::string_view text, const TFormatSettings& fs);
std::string LPWFloatToStr(double x, const TFormatSettings& fs);
std::string LPWChannelToStr(const TLPWChannel& channel, const TFormatSettings& fs);
void CalcLPWChannelFactor(TLPWChannel& channel);
void CalcLPWFactors(TLPWSettings& s);
// Resets the table and parses the "/"-separated channels; on failure errorText receives
// "Format error" or the conversion error's message. Factors are not computed.
bool LPWSettingsFromStr(TLPWSettings& s, std::string_view text, std::string& errorText);
std::string LPWSettingsToStr(const TLPWSettings& s);
std::string LPWSettingsToBytes(const TLPWSettings& s);
// A table from a record an application passed in (sizeof(TLPWSettings) bytes): only A, B
// and Enabled of each channel are read; everything else is the library's own default.
TLPWSettings LPWSettingsFromApplication(const void* record);

// ----- end of calibration table ------------------------------------------------------------


// ===== Binary report record and internal report ===========================================
// (owned by the records work)

inline constexpr std::string_view BinReportMagic = "ZRA2";
inline constexpr size_t BinReportHeaderSize = 16;
inline constexpr size_t BinReportMaxValues = 24;
inline constexpr size_t BinReportMaxSize = BinReportHeaderSize + 8 * BinReportMaxValues;  // 208
inline constexpr size_t BinReportMaxMessageText = 8 * BinReportMaxValues - 1;              // 191

// The record of an ESP instrument, decoded into host order. The values stay the raw
// little-endian bytes the instrument sent (the internal report passes them on unchanged).
struct TQV_BinReport {
  uint8_t Magic[4] = {};
  uint8_t Type = 0xFF;
  uint8_t ValueCount = 0;  // never above 24 after a successful parse or a build
  uint16_t Code = 0;
  uint32_t CounterOrFlags = 0;
  uint32_t Control = 0;
  uint8_t Values[8 * BinReportMaxValues] = {};

  // Parsing copies the header first; false for fewer than 16 bytes, a wrong magic, more than
  // 24 values or (without headerOnly) missing value bytes. Allocates nothing.
  bool ParseFromBytes(const uint8_t* data, size_t size, bool headerOnly = false);
  bool ParseFromBytes(std::string_view bytes, bool headerOnly = false) {
    return ParseFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), headerOnly);
  }
  void Clear();
  std::string ToBytes() const;  // empty for an empty record
  // The 16 header bytes as sent; returns BinReportHeaderSize.
  size_t HeaderBytes(uint8_t out[BinReportHeaderSize]) const;

  static bool HasSecondMagic(std::string_view bytes);
  int FindMagicInValues() const;
  static TQV_BinReport MakeMessage(std::string_view text);
  static TQV_BinReport MakeDataLossMessage(std::string_view text);

  std::string GetMagic() const { return std::string(reinterpret_cast<const char*>(Magic), 4); }
  bool IsMagicValid() const;
  int Count() const { return ValueCount <= BinReportMaxValues ? ValueCount : static_cast<int>(BinReportMaxValues); }
  int GetSize() const { return static_cast<int>(BinReportHeaderSize) + GetValuesSize(); }
  int GetValuesSize() const { return 8 * Count(); }
  uint64_t GetValue(int i) const;  // raw 64-bit value i (0-based), little-endian
  double GetDouble(int i) const;
  uint32_t GetBufferPtr() const { return Control & 0x3FFFF; }
  uint32_t GetNextBufferPtr() const { return (GetBufferPtr() + 4 + 2 * Count()) & 0x3FFFF; }
  uint32_t GetBufferPtr17() const { return Control & 0x1FFFF; }
  uint32_t GetNextBufferPtr17() const { return (GetBufferPtr17() + 4 + 2 * Count()) & 0x1FFFF; }
  uint8_t GetCheckSum() const { return static_cast<uint8_t>(Control >> 24); }
  int GetUserID() const { return static_cast<int>((Control >> 20) & 0xF) + 1; }
  int GetFlags() const { return static_cast<int>((CounterOrFlags >> 2) & 3); }
  int GetScrambler(bool newFormat) const {
    return static_cast<int>(newFormat ? (CounterOrFlags & 3) : ((Control >> 18) & 3));
  }
  int GetInterval() const;  // -1 for non-measurements and the indexes 14 and 15
  int GetMessageCode() const { return IsMessage() ? Code : 0; }
  int GetNVSPage() const { return IsNVS() ? (Code >> 8) : -1; }
  int GetNVSKind() const { return IsNVS() ? (Code & 0xFF) : -1; }
  int GetNVSBlockPage() const { return IsNVSBlock() ? (Code >> 8) : -1; }
  int GetReportHeader(bool newFormat) const;

  bool IsEmpty() const { return Type == 0xFF; }
  bool IsMeasurement() const { return Type < 'p'; }
  bool IsMessage() const { return Type == 'p'; }
  bool IsToolsReply() const { return Type == 'q'; }
  bool Is100msCounter() const { return Type == 'r'; }
  bool IsStatus() const { return Type == 's'; }
  bool Is7100() const { return Type == 't'; }
  bool IsToolsRaw() const { return Type == 'v'; }
  bool IsToolsData() const { return Type == 'q' || Type == 'v'; }
  bool Is7900() const { return Type == 'w'; }
  bool IsNVS() const { return Type == 'x'; }
  bool IsNVSBlock() const { return Type == 'x' && (Code & 0xFF) == 'b'; }
  bool IsNVS7019() const { return Type == 'x' && (Code & 0xFF) == 'i' && (Code >> 8) == 5; }
  bool IsJTAGResponse() const { return Type == 'y'; }
  bool IsDummyData() const { return Type == 'z'; }
  bool Is7EFF() const { return Type == '}'; }
  bool IsDebug() const { return Type == '~'; }
  bool Is7020() const { return IsStatus() && Code < 0xF0; }
  bool IsBufferCleared() const { return IsStatus() && Code == 0xFF; }
  bool IsTooManyUsers() const { return IsStatus() && Code == 0xFE; }
  bool Is7EFE() const { return IsStatus() && Code == 0xFD; }
  bool IsTransmitBufferOverflow() const { return IsStatus() && Code == 0xFC; }
  bool Is7EFD() const { return IsStatus() && Code == 0xFB; }

  // Payload: none for measurements and 'w'; all value bytes for 'v' and '}'; otherwise the
  // length-prefixed payload cut to what the values hold.
  std::string_view GetPayloadBytes() const;
  std::string GetPayloadText() const { return std::string(GetPayloadBytes()); }

  // Empty when all bytes of the record sum to 0 modulo 256.
  std::string GetCheckSumError() const;

  std::string HeaderToText(bool newFormat) const;
  std::string ValuesToText() const;
  std::string ToLogText(bool newFormat) const;
  std::string HeaderToShortText() const;

  // The internal report: two bytes of report code, high byte first, then the data. The
  // first form reuses out's storage so that a reader keeps one buffer for all records.
  void ToLegacyReport(std::string& out, bool newFormat) const;
  std::string ToLegacyReport(bool newFormat) const;
};

inline constexpr std::string_view BinReportShortTextColumns =
    "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

// 1-based position of the next magic after the first 4 bytes, 0 if none.
size_t FindNextMagic(std::string_view bytes);

// The 100 ms counter report 0x7016: 0x70 0x16 and the value big-endian (6 bytes).
std::string Make7016Report(uint32_t value);
std::vector<uint8_t> Make7016ReportBytes(uint32_t value);

// ----- end of binary report record ---------------------------------------------------------


// ===== Application report record ==========================================================
// (owned by the records work)

inline constexpr int32_t ReportDataSize = 496;
inline constexpr int32_t ReportDecimalsOffset = 384;  // inside Data
inline constexpr int ReportMaxValues = 24;
inline constexpr int ReportMaxInt32Values = 124;

using TQV_PhaseValues = std::array<TQV_Phase, 24>;
using TQV_Int32Values = std::array<int32_t, 48>;
using TQV_Decimals = std::array<uint8_t, 24>;
struct TQV_Int32Pair {
  int32_t Low = 0;
  int32_t High = 0;
};

// One report in record form; the 512 bytes are what Multi_GetReportStruct hands out, field
// for field in host byte order. Every setter keeps DataLength within 0..496. The texts are
// built on demand: no text is cached inside the record, so its 512 bytes are all there is.
struct TQV_ReportStruct {
  TQV_ValueKind Kind = TQV_ValueKind::None;
  TQV_ErrorCode ErrorCode = 0;
  uint16_t ReportCode = 0;
  int32_t DataLength = 0;
  int64_t TimeMs = 0;
  uint8_t Data[ReportDataSize] = {};

  void Clear();
  void SetError(TQV_ErrorCode code, std::string_view text);
  // A length outside 0..496 (or bytes missing for it) turns the record into an Error record.
  void SetMessage(uint16_t code, int32_t length, const void* bytes);
  void SetMessage(uint16_t code, std::string_view bytes) {
    SetMessage(code, static_cast<int32_t>(std::min<size_t>(bytes.size(), 0x7FFFFFFF)), bytes.data());
  }
  void Set7016(uint32_t value);
  void SetDoublesFromBytes(uint16_t code, int32_t length, const void* bytes);
  void SetDoubles(uint16_t code, int count, const double* values);
  void SetInt32Values(uint16_t code, int count, const int32_t* values);
  void SetInt32Pairs(uint16_t code, int count, const TQV_Int32Pair* items);
  void SetPhases(uint16_t code, int count, const TQV_Phase* phases);
  void SetTimeMs(int64_t ms) { TimeMs = ms; }
  void SetDecimals(const uint8_t decimals[24]);
  void SetDecimals(const TQV_Decimals& decimals) { SetDecimals(decimals.data()); }
  void ClearDecimals();

  TQV_ValueKind GetKind() const { return Kind; }
  TQV_ErrorCode GetErrorCode() const { return Kind == TQV_ValueKind::Error ? ErrorCode : 0; }
  std::string GetErrorText() const;
  int32_t GetReportCode() const;
  int GetValueCount() const;
  std::string GetDataString() const;
  int32_t GetDataWord() const;
  int64_t GetDataUInt32() const;
  int64_t GetTimestamp() const;
  TQV_DoubleValues GetDoubles() const;
  TQV_Int32Values GetInt32Values() const;
  TQV_PhaseValues GetPhases() const;
  TQV_Decimals GetDecimals() const;
  std::string GetKindName() const { return GetValueKindName(static_cast<uint8_t>(Kind)); }

  // The application text form. The first form replaces out's contents and reuses its storage.
  void ToText(std::string& out, const TFormatSettings& fs) const;
  std::string ToText(const TFormatSettings& fs) const;
  std::string ToLogText() const;

  // DataLength clamped to the data area, for records that came in from elsewhere.
  int32_t Length() const { return DataLength < 0 ? 0 : (DataLength > ReportDataSize ? ReportDataSize : DataLength); }

 private:
  void Store(TQV_ValueKind kind, uint16_t code, int32_t length, const void* bytes);
};
static_assert(std::is_standard_layout_v<TQV_ReportStruct> && std::is_trivially_copyable_v<TQV_ReportStruct>);
static_assert(sizeof(TQV_ValueKind) == 1 && sizeof(TQV_ReportStruct) == 512);
static_assert(offsetof(TQV_ReportStruct, Kind) == 0 && offsetof(TQV_ReportStruct, ErrorCode) == 1 &&
              offsetof(TQV_ReportStruct, ReportCode) == 2 && offsetof(TQV_ReportStruct, DataLength) == 4 &&
              offsetof(TQV_ReportStruct, TimeMs) == 8 && offsetof(TQV_ReportStruct, Data) == 16);
static_assert(16 + ReportDecimalsOffset == 400 && ReportMaxValues * 16 == ReportDecimalsOffset);

// ----- end of application report record ----------------------------------------------------

}  // namespace qv
