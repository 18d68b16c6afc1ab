// The TCP log client's side of a source that needs no network: the checks of its opening
// arguments and the ring of received log lines, which the receiver's data thread fills and
// the application empties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

// "<IPv4>:<port>": true with its parts; false with the message that refuses it.
bool SplitTcpLogAddress(std::string_view address, std::string& ip, uint16_t& port, std::string& message);

// A time format of a data-line prefix: false with "Invalid time format string=<format>" when
// it cannot format a time or holds a character below 0x20 (which would end the request line).
bool CheckTcpTimeFormat(std::string_view format, std::string& message);
// A mode word goes into the request line as it is: no character below 0x20.
bool CheckTcpMode(std::string_view mode, std::string& message);

// Received log lines: at most 10000 lines and 16 MiB of text; further lines are dropped until
// one is taken, and the next line taken reports that (once).
class TTcpLogRing {
 public:
  static constexpr size_t MaxLines = 10000;
  static constexpr size_t MaxBytes = size_t{16} << 20;

  // False when the line was dropped; firstDrop tells whether it is the first since the last take.
  bool Add(std::string_view line, bool& firstDrop);
  // False when no line is held. overflow: lines were dropped before this one was taken.
  bool Take(std::string& line, bool& overflow);
  void Clear();
  size_t Count() const;
  // Lines dropped since the ring was made.
  uint64_t Dropped() const;

 private:
  mutable std::mutex FLock;  // guards everything below; a leaf
  std::deque<std::string> FLines;
  size_t FBytes = 0;
  bool FOverflow = false;
  uint64_t FDropped = 0;
};

}  // namespace qv
