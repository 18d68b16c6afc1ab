/*
 * Builds, parses and checks the text lines and binary blocks of the TCP report protocol. A request
 * line is split by ParseTcpRequest into keyword, address, port and data, and a CONNECT's data is
 * read by ParseConnectOptions. The time patterns it yields are expanded by FormatDateTimePattern
 * inside BuildDataLinePrefix for each data line. The Build*Request functions write the same lines
 * from the receiver's side, and LineToBytes adds the line end. Archive blocks are a 20-byte
 * little-endian header followed by the data, and no function keeps state between calls.
 */
#include "tcp_service/TcpProtocol.h"

#include <cmath>
#include <cstring>

#include "core/CommonUtils.h"

namespace qv {

namespace {

// The order matches TTcpRequestKind, because ParseTcpRequest turns the index of the matching
// keyword into the kind. Every keyword has exactly seven characters, which the parser relies on.
constexpr std::string_view Keywords[] = {"CONNECT", "DISCONN", "TRYBABY", "ARCHIVE", "GETDATA", "APPDATA"};
// Index i stands for mode TcpModeFirstLog + i, so "FREQLOG" is mode 17; TcpModeName reads names
// back the same way.
constexpr std::string_view LogNames[] = {"PHASELOG", "FREQLOG",  "PHASEDIFFLOG", "HTBLOG",
                                         "HTBDIFFLOG", "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

// Writes value in decimal with at least digits characters, zero-padded on the left, and never cuts
// wider values: 7 with 2 gives "07", 2024 with 2 gives "2024". Negative values are written as 0.
void AppendNumber(std::string& out, int value, int digits) {
  char buffer[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(value < 0 ? 0 : value);
  // The do-while yields one digit even for zero; digits come out lowest first and are reversed
  // when appended.
  do {
    buffer[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < digits; ++i) out.push_back('0');
  while (n > 0) out.push_back(buffer[--n]);
}

// Length of the run of c at text[i].
size_t RunOf(std::string_view text, size_t i, char c) {
  size_t n = 0;
  while (i + n < text.size() && text[i + n] == c) ++n;
  return n;
}

}  // namespace

bool ParseTcpRequest(std::string_view line, TTcpRequest& request, std::string& answer) {
  // Each stage first stores the refusal it stands for, so any early false leaves the fitting
  // answer; success clears it.
  answer = "ERR unknown request: " + std::string(line);
  // The keyword must be seven characters followed by a blank, so index 8 below exists; any other
  // line is refused as unknown.
  if (line.find(' ') != 7) return false;
  request.Keyword = std::string(line.substr(0, 7));
  std::string_view rest = line.substr(8);
  answer = "ERR bad format (IP:Port): " + std::string(rest);
  // The shortest dotted quad has seven characters, so the colon stands at index 7 or later.
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon < 7) return false;
  request.Ip = std::string(rest.substr(0, colon));
  if (!IsValidIPv4(request.Ip)) return false;
  rest = rest.substr(colon + 1);
  std::string_view portText = rest;
  // The port ends at the first blank and the rest is the data: rest "5000 MODE=FREQLOG" gives port
  // 5000 and data "MODE=FREQLOG". With no blank, or a blank at index 0, the whole rest is read as
  // the port and the data stays empty.
  const size_t blank = rest.find(' ');
  if (blank != std::string_view::npos && blank >= 1) {
    portText = rest.substr(0, blank);
    rest = rest.substr(blank + 1);
  } else {
    rest = {};
  }
  if (!IsWordStr(portText)) return false;
  request.Port = static_cast<uint16_t>(StrToInt64(portText));
  request.Data = std::string(rest);
  // The keyword is looked up only after the address checks, so an unsupported keyword with a bad
  // address gets the format refusal.
  for (size_t i = 0; i < std::size(Keywords); ++i) {
    if (request.Keyword == Keywords[i]) {
      request.Kind = static_cast<TTcpRequestKind>(i);
      answer.clear();
      return true;
    }
  }
  answer = "ERR request not supported: " + request.Keyword;
  return false;
}

bool ParseConnectOptions(std::string_view data, TConnectOptions& options) {
  // Reset so that options missing from data keep their defaults: all reports, no time prefixes.
  options = TConnectOptions{};
  bool utcOpen = false;
  bool zraOpen = false;
  size_t start = 0;
  // The <= also reads the last token, which has no blank after it; repeated blanks give empty
  // tokens that are skipped.
  while (start <= data.size()) {
    size_t end = data.find(' ', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view token = data.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    // The pattern is the token after its first nine characters, the length of "UTC-Time="; the
    // open flag lets the next unknown token join it.
    if (token.find("UTC-Time=") != std::string_view::npos) {
      options.Utc = true;
      options.UtcPattern = std::string(token.substr(std::min<size_t>(9, token.size())));
      utcOpen = true;
      continue;
    }
    if (token.find("ZRA-Time=") != std::string_view::npos) {
      options.Zra = true;
      options.ZraPattern = std::string(token.substr(std::min<size_t>(9, token.size())));
      zraOpen = true;
      continue;
    }
    bool isMode = false;
    // "MODE=HTBLOG" matches index 3 and sets mode 19; a MODE= value not in the list is handled
    // like any other token below.
    if (token.substr(0, 5) == "MODE=") {
      for (size_t i = 0; i < std::size(LogNames); ++i) {
        if (token.substr(5) == LogNames[i]) {
          options.Mode = static_cast<uint8_t>(TcpModeFirstLog + i);
          isMode = true;
        }
      }
    }
    if (isMode) continue;
    // An unknown token is the second word of an open pattern, UTC first when both are open, and
    // closes it. Example: "UTC-Time=dd.mm.yyyy hh:nn MODE=PHASELOG" gives pattern "dd.mm.yyyy
    // hh:nn" and mode 16; with nothing open the data is refused.
    if (utcOpen) {
      options.UtcPattern += ' ';
      options.UtcPattern += token;
      utcOpen = false;
    } else if (zraOpen) {
      options.ZraPattern += ' ';
      options.ZraPattern += token;
      zraOpen = false;
    } else {
      return false;
    }
  }
  return true;
}

std::string TcpModeName(uint8_t mode) {
  // Log modes are checked first: 18 gives "PHASEDIFFLOG".
  if (mode >= TcpModeFirstLog && mode <= TcpModeLastLog) return std::string(LogNames[mode - TcpModeFirstLog]);
  switch (mode) {
    case 0: return "PHASE";
    case 2: return "FREQ";
    case 4: return "PHASEDIFF";
    case TcpModeAllReports: return "all Reports";
    default: return IntToHex(mode, 2);
  }
}

std::string FormatDateTimePattern(std::string_view pattern, TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  std::string out;
  out.reserve(pattern.size() + 8);
  // Set by an h token and kept across copied characters and quoted text, so in "hh:mm" the m gives
  // minutes; every other token clears it.
  bool afterHour = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // Text up to the same quote character is copied without the quotes: "'at' hh" gives "at 09"
    // for hour 9.
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      if (close == std::string_view::npos)
        throw EConvertError("Unterminated quote in date-time pattern: " + std::string(pattern));
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    // The run only chooses the token width; unused characters of the run are read again as a new
    // run, so "yyyyy" gives the four-digit year then a literal y, and "yyy" two digits then y.
    const size_t run = RunOf(pattern, i, c);
    switch (c) {
      case 'y':
        if (run >= 4) {
          AppendNumber(out, p.year, 4);
          i += 4;
        } else if (run >= 2) {
          AppendNumber(out, p.year % 100, 2);
          i += 2;
        } else {
          out.push_back(c);
          i += 1;
        }
        afterHour = false;
        continue;
      case 'm': {
        // A single m is not padded: month 3 gives "3", "mm" gives "03".
        const size_t n = run >= 2 ? 2 : 1;
        AppendNumber(out, afterHour ? p.minute : p.month, static_cast<int>(n));
        i += n;
        afterHour = false;
        continue;
      }
      case 'd':
      case 'h':
      case 'n':
      case 's': {
        const size_t n = run >= 2 ? 2 : 1;
        const int v = c == 'd' ? p.day : c == 'h' ? p.hour : c == 'n' ? p.minute : p.second;
        AppendNumber(out, v, static_cast<int>(n));
        i += n;
        afterHour = c == 'h';
        continue;
      }
      case 'z': {
        // A run of two z is read as two single z tokens, each writing the unpadded milliseconds.
        const size_t n = run >= 3 ? 3 : 1;
        AppendNumber(out, p.millisecond, static_cast<int>(n));
        i += n;
        afterHour = false;
        continue;
      }
      default:
        // Letters outside the token set are copied one by one as well.
        out.push_back(c);
        ++i;
    }
  }
  return out;
}

bool IsValidDateTimePattern(std::string_view pattern) {
  try {
    (void)FormatDateTimePattern(pattern, 0);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    // The length is kept: each refused byte becomes one blank.
    if (b < 0x20 || b >= 0x7F) c = ' ';
  }
  return out;
}

std::string BuildDataLinePrefix(const TConnectOptions& options, TDateTime utcNow, TDateTime instrumentTime) {
  std::string prefix;
  if (options.Utc) {
    prefix = FormatDateTimePattern(options.UtcPattern, utcNow);
    prefix += ' ';
  }
  if (options.Zra) {
    // The UTC part already ends in a blank, so both options give two blanks between the times.
    if (options.Utc) prefix += ' ';
    // The dash count is the pattern's length: "hh:nn:ss" gives eight dashes, as wide as its
    // formatted output.
    if (std::isnan(instrumentTime)) prefix.append(options.ZraPattern.size(), '-');
    else prefix += FormatDateTimePattern(options.ZraPattern, instrumentTime);
    prefix += ' ';
  }
  return prefix;
}

std::string TcpDataAddress(std::string_view ip, uint16_t port) {
  return std::string(ip) + ":" + CardinalToString(port);
}

std::string BuildConnectRequest(std::string_view dataAddress, std::string_view modeText, bool utc,
                                std::string_view utcPattern, bool zra, std::string_view zraPattern) {
  std::string line = "CONNECT " + std::string(dataAddress);
  // Time options are written only with a mode; without mode text the line is keyword and address
  // even when utc or zra is set.
  if (!modeText.empty()) {
    line += ' ';
    line += modeText;
    if (utc) line += " UTC-Time=" + std::string(utcPattern);
    if (zra) line += " ZRA-Time=" + std::string(zraPattern);
  }
  return line;
}

std::string BuildArchiveRequest(std::string_view dataAddress, std::string_view startText) {
  return "ARCHIVE " + std::string(dataAddress) + " " + std::string(startText);
}

std::string BuildGetDataRequest(std::string_view dataAddress, std::string_view startText) {
  return "GETDATA " + std::string(dataAddress) + " " + std::string(startText);
}

std::string BuildDisconnectRequest(std::string_view dataAddress) { return "DISCONN " + std::string(dataAddress); }

std::string BuildTryRequest(std::string_view dataAddress) { return "TRYBABY " + std::string(dataAddress); }

std::string BuildAppDataRequest(std::string_view dataAddress, std::string_view text) {
  return "APPDATA " + std::string(dataAddress) + " " + std::string(text);
}

std::string LineToBytes(std::string_view line) {
  std::string bytes;
  // Two more bytes for the CR LF.
  bytes.reserve(line.size() + 2);
  bytes.append(line);
  bytes.append(TcpLineEnd);
  return bytes;
}

namespace {

void StoreDoubleLE(uint8_t* p, double v) {
  uint64_t bits = 0;
  // memcpy takes the double's bit pattern; the low half goes to p and the high half to p + 4.
  std::memcpy(&bits, &v, sizeof bits);
  StoreLE32(p, static_cast<uint32_t>(bits));
  StoreLE32(p + 4, static_cast<uint32_t>(bits >> 32));
}

double LoadDoubleLE(const uint8_t* p) {
  const uint64_t bits = LoadLE64(p);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

void EncodeArchiveBlockHeader(uint8_t* out, TDateTime start, TDateTime end, int32_t length) {
  // Offsets 0, 8 and 16 plus four length bytes fill the 20 bytes of ArchiveBlockHeaderSize; out
  // must have room for all of them.
  StoreDoubleLE(out, start);
  StoreDoubleLE(out + 8, end);
  StoreLE32(out + 16, static_cast<uint32_t>(length));
}

void AppendArchiveBlock(std::string& out, TDateTime start, TDateTime end, std::string_view data) {
  uint8_t header[ArchiveBlockHeaderSize];
  EncodeArchiveBlockHeader(header, start, end, static_cast<int32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(data);
}

bool DecodeArchiveBlockHeader(const uint8_t* bytes, TArchiveBlockHeader& header) {
  header.StartTime = LoadDoubleLE(bytes);
  header.EndTime = LoadDoubleLE(bytes + 8);
  header.Length = static_cast<int32_t>(LoadLE32(bytes + 16));
  // bytes must hold 20 readable bytes. Length bytes FF FF FF FF read as -1 and are refused, as are
  // NaN or infinite times.
  return header.Length >= 0 && std::isfinite(header.StartTime) && std::isfinite(header.EndTime);
}

std::string ServerSocketErrorText(int error, std::string_view message) {
  if (error == 101) return "No connection to network";
  // Both 110 and 113 give the data-server text here, while the receiver's texts turn only 113 into
  // a fixed text.
  if (error == 110 || error == 113) return "No connection to data server";
  return "SocketError(" + IntegerToString(error) + "): " + std::string(message);
}

std::string ReceiverSocketErrorText(int error, std::string_view message) {
  if (error == 101) return "No connection to network";
  if (error == 113) return "No connection to TCP-Server";
  return "TcpReceiver.SocketError(" + IntegerToString(error) + "): " + std::string(message);
}

bool IsTcpServerBusyAnswer(std::string_view answer) {
  constexpr std::string_view failed = "ERR sending archive data failed: ";
  if (!answer.starts_with(failed)) return false;
  const std::string_view refusal = answer.substr(failed.size());
  for (const std::string_view busy : {TcpServerBusyRefusal, TcpAddressBusyRefusal})
    if (refusal.starts_with(busy) && refusal.substr(busy.size()).starts_with(" (")) return true;
  return false;
}

}  // namespace qv
