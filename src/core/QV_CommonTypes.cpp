#include "core/QV_CommonTypes.h"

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

// ----- end of statistics -------------------------------------------------------------------


// ===== Device information and events ======================================================

// ----- end of device information and events ------------------------------------------------


// ===== Phase values and value lists =======================================================

// ----- end of phase values -----------------------------------------------------------------


// ===== Calibration table ==================================================================

// ----- end of calibration table ------------------------------------------------------------


// ===== Binary report record and internal report ===========================================

// ----- end of binary report record ---------------------------------------------------------


// ===== Application report record ==========================================================

// ----- end of application report record ----------------------------------------------------

}  // namespace qv
