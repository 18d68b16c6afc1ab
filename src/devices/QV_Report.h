// Turns the byte stream of one device into reports: four reader routines chosen by device kind
// and peer type (text reader and its command step, record reader and its command step), the
// list of held commands that go out from the report loop, and the reading state the readers of
// every instrument generation share.
//
// Each reader family lives in a source file of its own and fills the members declared in its
// section below: QV_ReportESP.cpp, QV_ReportColdfire.cpp, QV_ReportTcp.cpp, QV_ReportFile.cpp,
// QV_ReportSimul.cpp, and network/QV_ReportUYD.cpp beside the UYD device whose library records
// it reads (this floor does not see the transports). A family that is not built yet answers
// QV_DLL_internalError with "<reader> not supported".
//
// Threads. One report fetch at a time runs the readers (the source's fetch lock); SendCommand
// comes from an application thread at the same time. The command list has its own lock
// (FCmdLock, a leaf: only ring and logger locks are taken inside it, never a device write);
// the read-turn flag, VersionReceived, ReportLog and the firmware version and feature word
// (which the exports and command validation read during a fetch) are atomic. Everything else is
// reader state, touched only by the fetching thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/QV_CommonTypes.h"

namespace qv {

class TQV_BaseDevice;
struct TQV_CallError;

// The lowest firmware of each instrument generation that takes a write (0: no floor).
struct TQV_FirmwareFloor {
  int32_t Coldfire = 0;
  int32_t ESP = 0;
};

class TQV_ReportDevice {
 public:
  using TTextReader = TQV_ErrorCode (TQV_ReportDevice::*)(std::string& report);
  using TRecordReader = TQV_ErrorCode (TQV_ReportDevice::*)(TQV_ReportStruct& rec);

  // The device is not owned and must outlive this object.
  explicit TQV_ReportDevice(TQV_BaseDevice& device);
  ~TQV_ReportDevice();
  TQV_ReportDevice(const TQV_ReportDevice&) = delete;
  TQV_ReportDevice& operator=(const TQV_ReportDevice&) = delete;

  // ----- what the source calls ---------------------------------------------------------------
  // An unset reader means the road is not available for this device kind; the source checks
  // HasTextReader/HasRecordReader before it calls (an unset one answers QV_DLL_internalError).
  // When it is not the read turn, these run the installed command step instead of the reader
  // (a reader may check the turn again; it finds it true). A reader that has read calls
  // EndReadTurn(), so that reads and command steps alternate while commands are held; every
  // command step sets the read turn again when it ends.
  bool HasTextReader() const { return FTextReader != nullptr; }
  bool HasRecordReader() const { return FRecordReader != nullptr; }
  TQV_ErrorCode GetReport(std::string& report);
  TQV_ErrorCode GetReportStruct(TQV_ReportStruct& rec);

  // Writes the command at once or holds it; the error text of a failed write replaces the
  // command's bytes.
  TQV_ErrorCode SendCommand(std::string& command);
  // The command steps of instrument connections (text and record road).
  TQV_ErrorCode BaseProcessCommand(std::string& text);
  TQV_ErrorCode BaseProcessCommandStruct(TQV_ReportStruct& rec);
  // Takes the device's last error (and clears it in the device).
  TQV_ErrorCode CheckDeviceError(std::string& text);
  // A write the application makes beside its commands (the blocks of one calibration write),
  // queued as a command is and decided once for all its blocks: written at once, in one go and
  // with their own outcome, only where the device takes direct writes and no command is held or
  // being written; else all held behind the others, so that the instrument gets every command in
  // the order it was made and nothing falls between the blocks. Answers how many blocks were
  // written or held: all of them, or the index of the block whose direct write failed (error
  // tells why; the blocks after it are not written). A held block that fails ends its write the
  // same way, and the fetch whose command step met the failure names the write (name).
  //
  // A write with a firmware floor (floor: the lowest firmware of each instrument generation that
  // takes it) made before the instrument's version is known is held, whatever the device takes:
  // the fetch's command step refuses it once the version shows the firmware below its floor
  // (named to the fetch as a failed write is), and writes it once the version shows it taken or
  // the version has not come for VersionWaitMs.
  using TFirmwareFloor = TQV_FirmwareFloor;
  static constexpr uint64_t VersionWaitMs = 10000;
  // build gives the blocks for the instrument generation the device knows when it is called:
  // blocks held while the generation was not known are built again once it is.
  using TBlockBuilder = std::function<std::vector<std::string>()>;
  size_t WriteInOrder(std::string_view name, const TBlockBuilder& build, TQV_CallError& error, TFirmwareFloor floor = {});
  size_t WriteInOrder(std::string_view name, const std::vector<std::string>& blocks, TQV_CallError& error,
                      TFirmwareFloor floor = {});
  // The request for slice (1 to 4) of an LPW read: it goes out as a command would. The first one
  // of a read made before the version is known waits for it in the queue as a write with the LPW
  // floor does; the next ones (next) go ahead of what was held meanwhile, so that nothing falls
  // between the slices. A request that is refused, or whose write fails or is cut (a lost line, a
  // missing echo), ends the read there (EndCommand): it is named to the fetch that met it and no
  // longer counts as running, so that the next Multi_ReadLPWData reads the whole table again.
  static constexpr TFirmwareFloor LPWFloor{67, 109};
  // A running LPW read asks for its slices one by one: a write's blocks wait until its last slice
  // is answered, so that the table is read whole, neither old nor new. An instrument that does not
  // answer a slice within LPWSliceWaitMs of its request ends the read, named to the next fetch
  // whether or not a write waits behind it, and the writes go.
  static constexpr uint64_t LPWSliceWaitMs = 10000;
  TQV_ErrorCode SendLPWRequest(std::string& command, uint8_t slice, bool next, const TBlockBuilder& build);
  // The firmware the version report (or, before it, the device) gave; 0 or less: not known yet.
  int32_t KnownFirmware() const;
  // Whether a write with this floor waits for the version: an instrument line whose firmware is
  // not known yet.
  bool AwaitsVersion(const TFirmwareFloor& floor) const;
  // Whether firmware is below the floor for the device's instrument generation.
  bool FirmwareBelow(const TFirmwareFloor& floor, int32_t firmware) const;
  void ReSync();
  // Held commands, and the ones taken for writing until their last byte is written (on a ColdFire
  // serial line, until the echo is complete), plus what the device still holds.
  int32_t GetPendingCmdsCount();
  void ResetLastFPGA();
  bool GetIsHTBOnly() const { return (FFeature & 0x0002) != 0 && (FFeature & 0x0001) == 0; }
  // The ColdFire serial reader's mark that a command with bit 7 set went out whole.
  bool TakeCmdBufferCleared() { return FCmdBufferCleared.exchange(false); }

  // Saved-report ring (16 entries; see .cpp).
  void SaveReport(const TQV_ReportStruct& rec);
  void TakeSavedReport(TQV_ReportStruct& rec);
  void ClearSavedReport();
  bool HasSavedReport() const;
  // Reports the ESP text reader made and holds back for the next fetches (a time stamp behind
  // its measurement, a measurement behind the message it caused).
  bool HasPendingTextReport() const { return !FPendingTextReports.empty(); }

  // ----- state the source and tests look at --------------------------------------------------
  TQV_BaseDevice& Device() { return FDevice; }
  const std::string& LogPrefix() const { return FLogPrefix; }
  bool GetReadTurn() const { return FReadTurn.load(); }
  bool GetVersionReceived() const { return FVersionReceived.load(); }
  void SetReportLog(bool on) { FReportLog = on; }
  bool GetReportLog() const { return FReportLog.load(); }
  uint16_t GetFeature() const { return FFeature; }
  // The firmware version from the instrument's version report, -1 while none arrived.
  int32_t GetFirmwareVersion() const { return FVersion; }
  int64_t GetDeviceMs() const { return FDeviceMs; }
  int32_t GetLastFPGA() const { return FLastFPGA; }
  bool GetIgnoreNextFormatError() const { return FIgnoreNextFormatError.load(); }
  uint32_t GetTransmitBufferSize() const { return FTransmitBufferSize; }
  size_t CmdListCount() const;
  // One step of the held commands outside a report fetch (tools mode, where the application may
  // only fetch tools data): the next command goes out once its delay and awaited answer allow.
  TQV_ErrorCode SendHeldCommand(std::string& errorText) { return ProcessCommandStep(false, errorText); }
  TTextReader TextReader() const { return FTextReader; }
  TTextReader TextCommandStep() const { return FTextCommand; }
  TRecordReader RecordReader() const { return FRecordReader; }
  TRecordReader RecordCommandStep() const { return FRecordCommand; }

  // The device time kept by the readers from time stamps and data codes.
  void UpdateDeviceMs(uint16_t code, std::string_view data);
  // The code at the 1-based position pos (bit 15 cleared), the data after it.
  void UpdateDeviceMsFromReport(std::string_view report, size_t pos);

  // ----- reader families (each in its own source file) ---------------------------------------
  // ESP records (QV_ReportESP.cpp)
  TQV_ErrorCode ESPGetReport(std::string& report);
  TQV_ErrorCode ESPGetReportStruct(TQV_ReportStruct& rec);
  // One record from the ring (rec stays empty when no whole record is there).
  TQV_ErrorCode ReadTransmitReport(TQV_BinReport& rec, std::string& text);
  bool CheckESP_ZRAMeasurement(const TQV_BinReport& rec, std::string& text);
  bool CheckESP_Timestamp(const TQV_BinReport& rec);
  bool CheckESP_Version(const std::string& text);
  void CheckESP_Heartbeat(TQV_ReportStruct& out, const TQV_ReportStruct& rec);
  void ESPGenerateTimestamps(TQV_ReportStruct& out, const TQV_BinReport& bin, const TQV_ReportStruct& data);
  // report: 0x70 0x01 and the version text.
  bool ESPExtractFirmware(std::string_view report);
  bool ESPStatusMessage(uint16_t code, std::string_view text, std::string_view dropLog);
  // ColdFire frames and text (QV_ReportColdfire.cpp)
  TQV_ErrorCode SerialGetReport(std::string& report);
  TQV_ErrorCode ProcessCommandSerial(std::string& report);
  TQV_ErrorCode ProcessCommandSerialStruct(TQV_ReportStruct& rec);
  TQV_ErrorCode USBGetReport(std::string& report);
  TQV_ErrorCode UnknownGetReportStruct(TQV_ReportStruct& rec);
  // report: 0x70 0x01 and the ColdFire version text.
  bool ExtractFirmware(std::string_view report);
  // The firmware number a version report gives, for a transport that learns it as the report
  // passes (the report itself is left for the fetch); 0 when it gives none. report: 0x70 0x01
  // and the ColdFire version text; text: the ESP version message's text.
  static int32_t ColdFireFirmwareOf(std::string_view report);
  static int32_t ESPFirmwareOf(std::string_view text);
  // line: a report-text line "7001VERSION...".
  bool ExtractFirmwareVersionDateTextReport(std::string_view line);
  // line: a report-text line "<4 hex digits>;<value>...".
  void CheckTimestampsTextReport(std::string_view line);

  // Version fields of the last version report.
  int32_t GetFVersion() const { return FVersion; }
  const std::string& GetVersionString() const { return FVersionString; }
  const std::string& GetVersionDate() const { return FVersionDate; }
  const std::string& GetVersionHW() const { return FVersionHW; }
  const std::string& GetVersionIP() const { return FVersionIP; }
  int32_t GetVersionSerialNumber() const { return FVersionSerialNumber; }
  uint8_t GetVersionUserID() const { return FVersionUserID; }
  bool GetZRAMeasIntervalEnd() const { return FZRAMeasIntervalEnd; }
  // TCP (QV_ReportTcp.cpp)
  TQV_ErrorCode TCPGetReport(std::string& report);
  TQV_ErrorCode TCPArchiveGetReport(std::string& report);
  // UYD network instruments (network/QV_ReportUYD.cpp)
  TQV_ErrorCode UYDGetReportStruct(TQV_ReportStruct& rec);
  // Recorded files (QV_ReportFile.cpp)
  TQV_ErrorCode FileGetBinReport(std::string& report);
  TQV_ErrorCode FileGetTextReport(std::string& report);
  TQV_ErrorCode FileProcessCommand(std::string& report);
  TQV_ErrorCode FileProcessCommandStruct(TQV_ReportStruct& rec);
  // Simulator (QV_ReportSimul.cpp)
  TQV_ErrorCode DemoGetReport(std::string& report);
  TQV_ErrorCode DemoProcessCommand(std::string& report);
  TQV_ErrorCode DemoGetReportStruct(TQV_ReportStruct& rec);
  TQV_ErrorCode DemoProcessCommandStruct(TQV_ReportStruct& rec);

  // Reader replacement at run time (one way; a replaced reader is not installed again).
  void InstallTextReader(TTextReader reader, TTextReader command) {
    FTextReader = reader;
    FTextCommand = command;
  }
  void InstallRecordReader(TRecordReader reader, TRecordReader command) {
    FRecordReader = reader;
    FRecordCommand = command;
  }

 protected:
  // ----- shared helpers for the readers ------------------------------------------------------
  // The answer of a family that is not built yet.
  TQV_ErrorCode NotSupported(std::string& text, std::string_view reader);
  TQV_ErrorCode NotSupported(TQV_ReportStruct& rec, std::string_view reader);
  // A held command and, for a block of a calibration write, the write it belongs to.
  struct TWriteUnit {
    std::string Name;
    uint32_t Blocks = 0;
    TFirmwareFloor Floor;  // none: both 0
    uint64_t Made = 0;     // tick of the write, for the wait for the version
    TBlockBuilder Build;   // builds the blocks again for another generation; may be empty
    bool AwaitsVersion = false;  // held for the version when it was made
    uint8_t LPWSlice = 0;        // the request for this slice of an LPW read; 0: a write
  };
  struct THeldCommand {
    std::string Bytes;
    std::shared_ptr<const TWriteUnit> Unit;  // null for a command on its own
    uint32_t Block = 0;                      // 1-based within Unit
    TQV_PeerType Peer = TQV_PeerType::unknown;  // the generation Bytes were built for
  };
  // After a read: hand the turn to a command step when commands are held.
  void EndReadTurn();
  // Takes the oldest held command for writing; false when none is held, when another command is
  // being written (its blocks, or its echo), or when the oldest waits for the firmware version.
  // It counts as pending until EndCommand. A block whose firmware floor the instrument's known
  // version is below is taken and ended here, not written: refused then holds the failure for
  // the fetch (the write named), and the result is false.
  bool TakeCommand(THeldCommand& command, std::string& refused);
  // Every command taken for writing ends here, written or not: it no longer counts as pending,
  // and a block that was not written ends its write. The blocks of that write still held are
  // dropped, and text (the failure the fetch reports) names the write. An LPW slice request that
  // was not written ends its read the same way.
  void EndCommand(const THeldCommand& command, bool written, std::string& text);
  bool CmdListEmpty() const { return CmdListCount() == 0; }
  // A failed write's own error as the command's result (text receives its text).
  TQV_ErrorCode OwnWriteError(TQV_CallError& error, std::string& text);
  void Log(std::string_view text) const;
  void LogError(std::string_view text) const;

  // ----- reading state shared by the reader families (fetching thread only) ------------------
  const std::string FLogPrefix;
  const int FLoggerNo;
  bool FSearch = false;  // simulator readers: search for the next report start
  std::string FDemoRaw;  // simulator readers: the report being read; reused, so no allocation per report
  TQV_BaseDevice& FDevice;
  TTextReader FTextReader = nullptr;
  TTextReader FTextCommand = nullptr;
  TRecordReader FRecordReader = nullptr;
  TRecordReader FRecordCommand = nullptr;
  // Set by a command's failed write on the application's thread, read and cleared by the fetch.
  std::atomic<bool> FIgnoreNextFormatError{false};
  std::atomic<bool> FReadTurn{true};
  std::atomic<bool> FVersionReceived{false};
  uint32_t FTransmitBufferSize = 0;
  bool FZRAMeasIntervalEnd = false;
  int32_t FLastFPGA = -1;
  uint8_t FModeRate = 255;
  int32_t FFPGA100msBase = 0;
  bool FReferenceClockErrorSeen = false;
  bool FTBOPending = false;
  std::deque<std::string> FPendingTextReports;  // ESP text reader
  uint64_t FFirstRecordTick = 0;
  uint64_t FLastTimestampTick = 0;
  uint64_t FLastMeasurementTick = 0;
  bool FPowerUpSeen = false;
  bool FHeartbeatAlarm = false;
  // ColdFire serial link
  uint8_t FSerialLastByte = 0x20;
  uint8_t FSerialLastEnd = 0xFF;
  uint8_t FSerialLastAck = 0xFE;
  std::string FSerialFrame;
  std::atomic<bool> FCmdBufferCleared{false};
  int64_t FDeviceMs = -1;
  int32_t FReportsSinceTimestamp = 0;
  uint32_t F100msCount = 0;
  bool FResync = false;
  bool FIgnoreNextEnd = false;
  // version fields of the last version report
  std::string FVersionDate;
  std::string FVersionHW;
  std::string FVersionFW;
  std::atomic<uint16_t> FFeature{0};  // read by application calls during a fetch
  std::string FVersionDevice;
  std::string FVersionFirmware;
  int32_t FVersionMajor = -1;
  int32_t FVersionMinor = -1;
  std::atomic<int32_t> FVersion{-1};  // read by application calls during a fetch
  std::string FVersionIP;
  std::string FVersionString;
  int32_t FVersionSerialNumber = -1;
  uint8_t FVersionUserID = 255;
  std::atomic<bool> FReportLog{false};
  // ESP readers: reused buffers, so that a record costs no allocation.
  std::string FESPBytes;
  std::string FESPScratch;
  // ColdFire serial link (beyond the fields above)
  uint8_t FSerialChecksum = 0;
  int32_t FSerialCount = 0;
  int FSerialEscape = 0;
  uint64_t FSerialLastByteTick = 0;
  THeldCommand FSerialCommand;  // being sent, taken (TakeCommand) until its echo ends; no bytes when none
  std::string FSerialEcho;
  uint64_t FSerialEchoTick = 0;  // the last command byte written or echoed
  std::string FSerialRefusal;    // a held block refused at a frame, reported by the next command step
  // ColdFire USB frames: reused peek buffers
  std::string FUsbHead;
  std::string FUsbFrame;
  // TCP readers: reused peek buffer
  std::string FTcpBytes;

 private:
  // The measurement checks shared by both ESP roads; method names the log texts.
  bool CheckESPMeasurement(const TQV_BinReport& rec, std::string& text, std::string_view method);
  void ResetVersionFields();
  bool InstrumentSilent() const;
  struct TLPWReadState {
    bool Running = false;
    bool Overdue = false;  // its last slice not answered within LPWSliceWaitMs
    int32_t Slice = -1;
  };
  TLPWReadState LPWReadState() const;
  // Whether the running LPW read holds back a write's blocks now; ends an overdue one, kept for
  // the next fetch to name (FEndedRead).
  bool LPWReadHolds(const TLPWReadState& read);
  // A fetch names an overdue LPW read it meets, or one that a write ended meanwhile: true when
  // text holds that naming.
  bool TakeEndedLPWRead(std::string& text);
  void DeleteHeldVersionCommand(std::string_view method);
  std::string ComposeESPVersion() const;
  // n bytes peeked; a wait for data happens at most once per call (waitAllowed).
  bool PeekBytes(std::string& out, uint32_t n, bool& waitAllowed);
  void SkipToNextRecord(TQV_BinReport& rec);

  void ChooseReaders();
  TQV_ErrorCode ProcessCommandStep(bool recordRoad, std::string& text);
  // The one rule for what may be written at once (under FCmdLock): true when it is held, why
  // then the reason for the log (empty when only the device or the held list keeps it back).
  // delay: CommandDelay() taken before the lock.
  bool HeldLocked(int32_t delay, std::string& why) const;
  // The device's command delay, the spent ESP delay dropped.
  int32_t CommandDelay();
  // unit: the LPW read a slice request belongs to (null for a command on its own).
  TQV_ErrorCode SendCommandAt(std::string& command, bool front, const std::shared_ptr<const TWriteUnit>& unit = nullptr);
  size_t WriteInOrder(std::string_view name, const TBlockBuilder& build, TQV_CallError& error, TFirmwareFloor floor,
                      const std::vector<std::string>& blocks);

  mutable std::mutex FCmdLock;
  std::deque<THeldCommand> FCmdList;  // FCmdLock; oldest first
  uint32_t FTaken = 0;                // FCmdLock; taken for writing and not ended yet
  std::string FEndedRead;             // FCmdLock; an overdue LPW read's naming for the next fetch
  std::atomic<bool> FEndedReadKept{false};  // FEndedRead holds a naming: the fetch takes no lock else
  struct TSavedReports;
  std::unique_ptr<TSavedReports> FSaved;
};

}  // namespace qv
