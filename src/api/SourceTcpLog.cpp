/*
 * Checks the address, time format and mode given when a TCP log source is opened; each check fills
 * message only when it refuses. TTcpLogRing holds received lines under one mutex: Add appends
 * until a line or byte cap would be passed and then drops lines and sets the overflow mark, while
 * Take hands lines out oldest first and reports that mark once, with the next line taken.
 */
#include "api/SourceTcpLog.h"

#include <exception>

#include "core/CommonUtils.h"
#include "core/SysHelpers.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

namespace {
// The cast makes bytes 0x80 and above count as high values rather than negative ones, so only
// bytes below 0x20 refuse the text.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}
}  // namespace

bool SplitTcpLogAddress(std::string_view address, std::string& ip, uint16_t& port, std::string& message) {
  const size_t colon = address.find(':');
  // The shortest address, "1.2.3.4", puts the colon at position 8 (1-based).
  if (colon == std::string_view::npos || colon < 7) {
    message = "Invalid <IP>:<Port>=" + std::string(address);
    return false;
  }
  const std::string_view ipText = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  if (!IsValidIPv4(ipText)) {
    message = "Invalid IP address=" + std::string(address);
    return false;
  }
  if (!IsWordStr(portText)) {
    message = "Invalid port number=" + std::string(address);
    return false;
  }
  ip = std::string(ipText);
  port = static_cast<uint16_t>(StrToInt64(portText));
  return true;
}

bool CheckTcpTimeFormat(std::string_view format, std::string& message) {
  bool ok = !HasControlCharacter(format);
  // The format is tried on the current time, and any exception thrown while formatting refuses it.
  if (ok) try {
      (void)FormatDateTimePattern(format, Now());
    } catch (const std::exception&) {
      ok = false;
    }
  if (!ok) message = "Invalid time format string=" + std::string(format);
  return ok;
}

bool CheckTcpMode(std::string_view mode, std::string& message) {
  if (!HasControlCharacter(mode)) return true;
  message = "Invalid mode=" + std::string(mode);
  return false;
}

bool TTcpLogRing::Add(std::string_view line, bool& firstDrop) {
  std::lock_guard lock(FLock);
  // A line is dropped when 10000 lines are held or when its bytes would pass 16 MiB. An empty line
  // can only be refused by the line count.
  if (FLines.size() >= MaxLines || FBytes + line.size() > MaxBytes) {
    // FOverflow stays set until a line is taken, so only the first drop after a take or Clear
    // reports firstDrop.
    firstDrop = !FOverflow;
    FOverflow = true;
    ++FDropped;
    return false;
  }
  firstDrop = false;
  FLines.emplace_back(line);
  FBytes += line.size();
  return true;
}

bool TTcpLogRing::Take(std::string& line, bool& overflow) {
  std::lock_guard lock(FLock);
  overflow = false;
  if (FLines.empty()) return false;
  line = std::move(FLines.front());
  FLines.pop_front();
  FBytes -= line.size();
  // The mark goes out with the first line taken after the drops and is then cleared. An empty ring
  // returns before this point, so the mark waits for the next line.
  overflow = FOverflow;
  FOverflow = false;
  return true;
}

// FDropped is left alone here, so Dropped keeps counting from the ring's creation.
void TTcpLogRing::Clear() {
  std::lock_guard lock(FLock);
  FLines.clear();
  FBytes = 0;
  FOverflow = false;
}

uint64_t TTcpLogRing::Dropped() const {
  std::lock_guard lock(FLock);
  return FDropped;
}

size_t TTcpLogRing::Count() const {
  std::lock_guard lock(FLock);
  return FLines.size();
}

}  // namespace qv
