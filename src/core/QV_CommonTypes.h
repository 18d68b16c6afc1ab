// Small value types that every unit speaks in: error codes, enumerations and their texts,
// and (further down) the records that cross unit and ABI boundaries.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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
// (owned by the ring/events work)

// ----- end of statistics -------------------------------------------------------------------


// ===== Device information and events ======================================================
// (owned by the ring/events work)

// ----- end of device information and events ------------------------------------------------


// ===== Phase values and value lists =======================================================
// (owned by the records work)

// ----- end of phase values -----------------------------------------------------------------


// ===== Calibration table ==================================================================
// (owned by the records work)

// ----- end of calibration table ------------------------------------------------------------


// ===== Binary report record and internal report ===========================================
// (owned by the records work)

// ----- end of binary report record ---------------------------------------------------------


// ===== Application report record ==========================================================
// (owned by the records work)

// ----- end of application report record ----------------------------------------------------

}  // namespace qv
