// The network-instrument library libqvm_link, loaded by name on first use and bound to its 21
// functions, and TUYDLib, one library handle (lib_id) with the connection configuration in
// force. The UYD device and the device enumeration are the only users.
//
// Threads. The function table is written only by LoadUYDLib/UnloadUYDLib, which run while no
// UYD device exists (loading under the API lock when the first device or enumeration needs
// it, unloading at library unload), so the calls of an open device read it without a lock.
// The unit's lock serialises loading, the load-error text and the enumeration buffer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "network/UYD_Common.h"

namespace qv {

inline constexpr const char* UYDLibraryName = "libqvm_link.so";

// The library or one of its functions cannot be loaded; the message is the load-error text.
class EUYDLibException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void InitializeUYDLibraryUnit();
void FinalizeUYDLibraryUnit();

// Loads the library and binds its functions; raises EUYDLibException ("Load error
// libqvm_link.so: not found" or "Load error libqvm_link.so: <function>: not found") and leaves
// nothing loaded on failure. The loader's own detail goes to the log only. Does nothing when
// the library is loaded already. Does not call init_lib.
void LoadUYDLib(int loggerNo = 0);
void UnloadUYDLib();
bool IsUYDLibLoaded();
std::string GetUYDLoadError();

class TUYDLib {
 public:
  // Loads the library and calls init_lib(logToFile) when it is not loaded yet, so only the
  // first object decides logToFile. Raises EUYDLibException when the library cannot be loaded.
  explicit TUYDLib(bool logToFile, int loggerNo = 0);
  ~TUYDLib();
  TUYDLib(const TUYDLib&) = delete;
  TUYDLib& operator=(const TUYDLib&) = delete;

  void SetLoggerNo(int n) { FLoggerNo = n; }
  int LoggerNo() const { return FLoggerNo; }
  int32_t LibID() const { return FLibID; }
  const TUYDConnectionConfig& Config() const { return FConfig; }

  // Each returns the library's status (0 success). A text that does not fit the library's
  // buffer is refused with EcBadFormat without a call.
  uint8_t OpenConnectionIpV4(std::string_view ip);
  uint8_t CloseConnection();
  uint8_t DisableAllTracker();
  // config is set only on success.
  uint8_t GetConnectionConfig(TUYDConnectionConfig& config);
  // On success the configuration in force.
  uint8_t SetConnectionConfig(const TUYDConnectionConfig& config);
  uint8_t GetChannelCount() const { return FConfig.channel_count; }
  uint16_t GetReportHeader() const { return GetUYDIntervalCode(FConfig); }
  // Starts the measurement job and reads its configuration back.
  uint8_t StartJob();
  // record is set only on success.
  uint8_t GetData(TUYDDataRecord& record);
  // The version text, '' on failure.
  std::string GetDeviceVersion();
  // The text of the handle's last error, whatever the status.
  uint8_t GetErrorText(std::string& text);
  uint8_t ReadErrorText(std::string& text) { return GetErrorText(text); }
  uint32_t GetLastError();
  uint32_t GetLastOsError();
  uint64_t GetLocalDeviceId();
  // Interval, channel-count and mode commands change the configuration; any other command is
  // ignored with UYDCommandIgnored and no library call.
  uint8_t SetCommand(std::string_view command);

  // The instruments on the IPv4 networks, split at "; " (the last entry keeps the text's
  // terminating NUL). Loads the library (init_lib(false)) when needed; raises
  // EUYDLibException when it cannot.
  static uint8_t Enumerate_uyd_ipV4(std::vector<std::string>& list, int loggerNo);

 private:
  TUYDConnectionConfig FConfig;
  int32_t FLibID = 0;
  int FLoggerNo = 0;
  TUYDBuffer FBuffer{};
};

}  // namespace qv
