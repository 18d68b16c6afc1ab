// Conversion of a source's internal reports (two bytes of report code, then the data) into
// report text lines, and the header rules that set the source's report-check state.
//
// One TReportConverter belongs to one source. It owns the per-channel unwrapping state and
// the part of the report-check state that conversion reads and writes; everything it needs
// from the source or its device comes through IReportConvertHost. All of it runs on the
// fetching thread only (the source's fetch lock), so nothing here is locked or atomic.
//
// The report path runs up to a thousand times a second: every routine writes into the
// caller's line buffer (cleared, never shrunk) and uses fixed scratch buffers, so a data
// report costs no heap allocation once the line has grown to its size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/CommonUtils.h"
#include "core/FpgaPhaseData.h"
#include "core/QV_CommonTypes.h"

namespace qv {

inline constexpr int MaxReportChannels = 24;

// The report code of a text line: its first four characters as a hexadecimal number; raises
// EConvertError for anything else (the report fetch turns it into its exception error).
int32_t ParseReportCode(std::string_view line);

// ---- Tables of the value readers ------------------------------------------------------------

// ESP phase unwrapping step by range r: 2^(18+r); range 15 does not unwrap.
constexpr uint64_t ESPUnwrapStep(unsigned r) { return r < 15 ? (uint64_t{1} << (18 + r)) : 0; }
inline constexpr std::array<uint8_t, 16> ESPDecimals = {11, 11, 11, 10, 10, 10, 10, 9,
                                                        9,  9,  8,  8,  8,  7,  7,  7};
// 7-byte values: decimals by exponent E (E is 1..16 on the wire, 0 standing for 16).
inline constexpr std::array<uint8_t, 17> SevenByteDecimals = {11, 11, 11, 11, 10, 10, 10, 9, 9,
                                                              9,  8,  8,  8,  7,  7,  7,  7};
inline constexpr std::array<int32_t, 21> AveragingShift = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                           13, 14, 15, 8,  15, 15, 15, 15, 15, 15};
inline constexpr std::array<int32_t, 21> AveragingDivisor = {
    1,    2,     5,     10,    20,    50,    100,   200,   500,   1000, 2000,
    5000, 10000, 20000, 250,   25000, 25000, 25000, 31250, 31250, 31250};

// Time stamps, measurements and the repeat announcements take part in the rhythm check.
constexpr bool IsTimestampOrDataReportCode(int32_t code) {
  return code == 0x7015 || code == 0x7016 || code == 0x7114 || code == 0x7115 || code < 0x7000;
}

// ---- Archive items ---------------------------------------------------------------------------

// An archive item (a length byte and an internal report) does not say how wide its values are:
// the older instruments' 7-byte fields, an ESP instrument's 8-byte values or the simulator's
// plain Doubles look alike. A source whose values are not 7-byte fields therefore stores a form
// item in front of each of its items: the message ArchiveFormCode with one letter, read by the
// archive's reader and never delivered. Items without one (the older instruments' archives and
// hour files of earlier versions) are read by what their length allows.
// A source whose reports come as text lines (a replayed report recording, a "TCP:" source) has
// no internal report to store: it stores its line, in pieces of at most 255 bytes, each behind
// a form item: TextPart in front of every piece but the last, Text in front of the last.
inline constexpr uint16_t ArchiveFormCode = 0x7FA8;
enum class TArchiveForm : char { Unknown = 0, Seven = '7', Esp = 'E', Demo = 'D', Fpga = 'F', Text = 'T', TextPart = 'P' };
// The pieces of one stored line at most (what a line of 24 values needs, several times over).
inline constexpr size_t ArchiveLinePiecesMax = 16;

// The form item of a form (empty for the 7-byte form, which needs none).
std::string_view ArchiveFormItem(TArchiveForm form);
// The form that a form item names; Unknown for any other report.
TArchiveForm ArchiveFormOfReport(std::string_view report);
// The form of an item that came without a form item (see ProcessArchiveItem).
TArchiveForm GuessArchiveForm(std::string_view report);

// ---- State ---------------------------------------------------------------------------------

// Per-channel state of the value readers (index 0 is channel 1).
struct TChannelState {
  std::array<uint64_t, MaxReportChannels> PhaseOffset{};  // modulo 2^64: never overflows
  std::array<double, MaxReportChannels> LastValue{};
  std::array<int32_t, MaxReportChannels> RangeOrExponent{};
  std::array<uint8_t, MaxReportChannels> Decimals{};
  std::array<int32_t, MaxReportChannels> Flags{};
  std::array<bool, MaxReportChannels> Negative{};  // 7-byte phase differences: sign of the mantissa
  std::array<double, MaxReportChannels> LastRawValue{};
  std::array<double, MaxReportChannels> HTBValues{};

  // Every channel starts afresh; decimals and HTB values stay.
  void ResetPhaseData();
};

// The report-check state that conversion shares with the source's report path.
struct TReportCheckState {
  int32_t ReportCode = 0;
  int32_t PreviousCheckCode = 0x10000;  // 0x10000: none
  int32_t DataHeader = 0x10000;         // 0x10000: none yet
  bool FromPackedBlock = false;
  bool IsData = false;
  bool HTBDataReceived = false;
  bool FirstTimestampReceived = false;
  uint32_t timestampCounter = 0;
  bool FirstDataReceived = false;
  bool FirstCheckFlag = true;
  std::string PackedBlock;  // parts not yet delivered; the first part is the current one
  int32_t PartsLeft = 0;
  int32_t PartLength = 0;
  bool PackedDemo = false;  // the block holds simulator Doubles rather than 7-byte values
  uint32_t ignoreDataPerSecondCounter = 0;
  uint32_t dataCounter = 0;
  uint32_t LastIntervalCount = 0;
  uint32_t SavedDataCount = 0;
  // The missing-data text of the last time stamp's check, kept until the source takes it for
  // its next pull (or a text-road line took its place).
  std::string CheckMessage;
};

// What conversion reads of the source's settings. The source writes it under its fetch lock
// when the application changes a setting, so that no fetch reads it meanwhile.
struct TConvertSettings {
  TQV_PeerType Peer = TQV_PeerType::unknown;
  TFormatSettings FormatSettings;
  uint8_t HTBMode = 0;  // 0 automatic, 1 single value, 2 groups
  bool RawDataAllowed = false;
  int32_t CalibrationFactor = 1000;
  bool Send7016 = false;
  bool ReportLog = false;
  int LoggerNo = -1;           // the source's main logger
  std::string LogPrefix;       // "TSourceItem[<ID>]"
  std::string LibraryVersion;  // the text of Multi_GetDLLVersion
};

// The source and its device as conversion sees them.
class IReportConvertHost {
 public:
  virtual ~IReportConvertHost() = default;
  // Source.
  virtual void ResetTimestampDataCounter() = 0;
  virtual void CheckDataPerSecondCounter(std::string& message, bool addPrefix) = 0;
  virtual void ReSync() = 0;
  virtual void WriteReportLine(std::string_view line) = 0;
  virtual void UpdateIsHTBonly() = 0;  // SetIsHTBonly(report device's GetIsHTBOnly)
  virtual void SetReferenceClockError(bool error) = 0;
  // Device.
  virtual void AddTransmitBufferOverflow() = 0;
  virtual void SetReceivedSec(uint32_t value) = 0;
  virtual uint32_t GetReceivedSec() = 0;
  virtual uint8_t UserID() = 0;  // 255: none
  // Text of a 0x7030 payload; the host knows the device's own addresses.
  virtual void ConnectedUsersToText(std::string& text, std::string_view payload) = 0;
  virtual void Check7902Report(std::string& result, std::string_view payload) = 0;
  virtual void BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor) = 0;
};

// ---- The converter -------------------------------------------------------------------------

class TReportConverter {
 public:
  TReportConverter(TConvertSettings settings, IReportConvertHost& host);

  TConvertSettings& Settings() { return FSettings; }
  TReportCheckState& State() { return FState; }
  TChannelState& Channels() { return FChannels; }

  // Header rules: split the code off, set the report-check state, return the payload.
  // The payload views the report (or, for a packed block, the stored block).
  std::string_view CheckASCIIHeader(std::string_view line);
  std::string_view CheckESPHeader(std::string_view report);
  std::string_view CheckHeader(std::string_view report, bool eightByteValues);

  // Text road. Each sets line (cleared first).
  void ProcessBinReport(std::string& line, std::string_view report);
  void ProcessBinReport(std::string& line, std::string_view report, bool esp);
  void ProcessESPBinData(std::string& line, std::string_view payload);
  void ProcessBinData(std::string& line, std::string_view payload);
  void ProcessPackedReport(std::string& line);
  void ProcessDemoReport(std::string& line, std::string_view report);
  void ProcessFPGAReport(std::string& line, std::string_view report);
  void ProcessTxtReport(std::string_view line);
  // An item of an "ARCHIVE:" source: a form item only notes the form of the item behind it
  // (line stays empty); any other is converted as its live source converted it.
  void ProcessArchiveItem(std::string& line, std::string_view report);
  // The form in which the archive item report is to be read: the one its form item named,
  // else the guess; the noted form is used up.
  TArchiveForm TakeArchiveForm(std::string_view report);
  void NoteArchiveForm(TArchiveForm form) { FArchiveForm = form; }

  // The record road's pull of the next part of a pending packed block: part := its bytes,
  // removed from the block; one part less; the lost-data bit goes.
  void TakePackedPart(std::string& part);

  // Record road: finishers of the records that the report devices filled. A record that is
  // not theirs passes unchanged.
  void ProcessESPreport(TQV_ReportStruct& rec);
  void ProcessESP_HTBreport(TQV_ReportStruct& rec);
  void ProcessESP_ConnectedUsersReport(TQV_ReportStruct& rec);
  void ProcessUYDreport(TQV_ReportStruct& rec);
  // Record road: converters of a payload whose header the source split off already.
  void ConvertBinMeasurementReport(TQV_ReportStruct& rec, std::string_view payload);
  void ConvertBinHTBReport(TQV_ReportStruct& rec, std::string_view payload);
  void ConvertBinMessageReport(TQV_ReportStruct& rec, std::string_view payload);
  // Text lines of text sources; a bad number raises EConvertError.
  void ConvertAsciiZRAMeasurmentReport(TQV_ReportStruct& rec, std::string_view text);
  void ConvertAsciiHTBMeasurmentReport(TQV_ReportStruct& rec, std::string_view text);
  void ConvertAscii7EFFReport(TQV_ReportStruct& rec, std::string_view text);
  void ConvertAsciiMessageReport(TQV_ReportStruct& rec, std::string_view text);

  // Value readers: append the fields of one payload to line.
  void ReadESPPhase(std::string& line, std::string_view payload);
  void ReadESPFrequency(std::string& line, std::string_view payload);
  void ReadESPPhaseDiff(std::string& line, std::string_view payload);
  // false: raw data is not allowed, and the whole line is to be "7FF0; unsupported mode".
  bool ReadESPRawData(std::string& line, std::string_view payload);
  int DecodePhaseValues(std::string_view payload);
  void ReadPhase(std::string& line, std::string_view payload);
  int DecodeFrequencyValues(std::string_view payload);
  void ReadFrequency(std::string& line, std::string_view payload);
  int DecodePhaseDiffValues(std::string_view payload);
  void ReadPhaseDiff(std::string& line, std::string_view payload);
  bool ReadRawData(std::string& line, std::string_view payload);
  // Values of the record road placed in the HTB value array; may turn the report code into
  // 0x7F90 (a sync error after HTB data were seen).
  int ReadHTB(std::string_view payload);
  void ReadDemoValues(std::string& line, std::string_view payload);
  // The text road's line of a record that holds the simulator's values as it sends them
  // (plain Doubles, not the thousandfold of a record's frequencies): what a report recording
  // holds of such a record, whichever road fetched it, so that its replay gives them back.
  void DemoRecordLine(std::string& line, const TQV_ReportStruct& rec);

  // The rhythm check's counting, for both roads: a measurement counts whenever time stamps
  // are being counted, not only the first one; a time stamp closes the interval.
  void FirstDataRule(std::string_view where);
  // The one place where a time stamp meets the rhythm check, on both roads and for every source
  // kind: once per stamp, with the code it came with (a 100 ms stamp before it is shown as a
  // second), it closes the interval and checks it. The missing-data text waits in the state's
  // CheckMessage ("7F22: " in front with addPrefix).
  void TimestampCheck(int32_t code, uint32_t v, bool setReceivedSec, std::string_view where, bool addPrefix);

 private:
  char Sep() const { return DecimalSeparatorOf(FSettings.FormatSettings); }
  void AppendDataFields7(std::string& line, std::string_view part);
  void ProcessMessage(std::string& line, std::string_view payload, bool esp);
  void AppendHTBLine(std::string& line, std::string_view payload, bool esp);
  bool IgnoreRule(std::string_view where);
  void LostData(std::string_view where);
  void UpdatePreviousCheckCode(std::string_view line);
  void TimestampRule(uint32_t v, bool setReceivedSec, std::string_view where);
  // The line of a 100 ms stamp: the second it completes, else the check's message that takes
  // its place, else the stamp itself with Send7016, else the empty report.
  void Line7016(std::string& line, uint32_t v, bool setReceivedSec, std::string_view where);
  void EchoAndWrite(std::string& line);
  void AppendDefaultMessage(std::string& line, std::string_view payload);
  void AppendUserIDInUse(std::string& line, std::string_view payload);
  int AveragingIndex() const;
  static int DemoDecimals(int32_t code);
  static bool DemoCodeOnly(int32_t code);
  void AppendDemoFields(std::string& line, int32_t code, const double* values, size_t n);

  // Logging: the prefix is put in front only where the message asks for it.
  void LogInfo(std::string_view a, std::string_view b = {}, std::string_view c = {},
               std::string_view d = {});
  void LogErr(std::string_view a, std::string_view b = {}, std::string_view c = {},
              std::string_view d = {});

  TConvertSettings FSettings;
  IReportConvertHost& FHost;
  TReportCheckState FState;
  TChannelState FChannels;
  std::string FScratch;  // message texts from the host; reused
  TArchiveForm FArchiveForm = TArchiveForm::Unknown;  // named by the last form item, not used yet
};

// 7-byte value decoding, shared by the text and record roads.
struct TSevenByteValue {
  int32_t Exponent;   // 1..16
  uint64_t Mantissa;  // 52 bits as sent
  uint8_t LowNibble;
};
TSevenByteValue SplitSevenByteValue(const unsigned char* p);

// HTB group of 7 bytes at position pos (1 = the last group of the report): the value, or
// NaN when the group is out of sync.
double DecodeHTBValue(const unsigned char* group, int pos);

}  // namespace qv
