// The texts and blocks of the TCP report protocol, for the server and the receiver alike:
// request lines and their refusals, CONNECT options, date-time patterns of the data-line
// prefixes, mode names, the authentication line, archive blocks and the socket-error texts.
// Pure functions: no sockets, no clocks, no logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/SysHelpers.h"

namespace qv {

// The first line on every data connection; a receiver accepts a line that begins with it.
inline constexpr std::string_view TcpAuthLine = "QV-TCP-REPORT-SERVER AUTH 1";
inline constexpr std::string_view TcpLineEnd = "\r\n";
// The GETDATA refusals of a server whose archive places are all taken, by all peers together
// or by the requester's address: the server is busy, the request itself is sound and may be
// asked again later. The whole answer is "ERR sending archive data failed: " followed by the
// refusal and, in parentheses, the limit; peers match the server-wide text as it is.
inline constexpr std::string_view TcpServerBusyRefusal = "too many hours queued on the server";
inline constexpr std::string_view TcpAddressBusyRefusal = "too many hours queued on the server for this address";
// True for an answer line that is one of those refusals.
bool IsTcpServerBusyAnswer(std::string_view answer);

// Modes of a data connection.
inline constexpr uint8_t TcpModeAllReports = 7;
inline constexpr uint8_t TcpModeFirstLog = 16;  // log type 0
inline constexpr uint8_t TcpModeLastLog = 23;   // log type 7
inline constexpr uint8_t TcpModeArchive = 255;

enum class TTcpRequestKind : uint8_t { Connect, Disconnect, Try, Archive, GetData, AppData };

struct TTcpRequest {
  TTcpRequestKind Kind = TTcpRequestKind::Connect;
  std::string Keyword;
  std::string Ip;
  uint16_t Port = 0;
  std::string Data;
};

// Splits a request line (without its line end). False: Answer holds the refusal ("ERR unknown
// request: ...", "ERR bad format (IP:Port): ...", "ERR request not supported: ...").
bool ParseTcpRequest(std::string_view line, TTcpRequest& request, std::string& answer);

struct TConnectOptions {
  uint8_t Mode = TcpModeAllReports;
  bool Utc = false;
  std::string UtcPattern;
  bool Zra = false;
  std::string ZraPattern;
};

// The options of a CONNECT. False for a token of none of the kinds that no open time option
// takes; the server then answers "ERR mode not available: <data>". A pattern may hold one
// blank: the word after it joins the pattern of the earliest time option still open.
bool ParseConnectOptions(std::string_view data, TConnectOptions& options);

// "PHASELOG" ... "USERLOG2" for modes 16 to 23, "all Reports" for 7, "PHASE", "FREQ",
// "PHASEDIFF" for 0, 2, 4, else two hexadecimal digits ("FF").
std::string TcpModeName(uint8_t mode);

// Formats a date-time value with a pattern of the tokens yyyy yy mm m dd d hh h nn n ss s
// zzz z ("mm"/"m" after an hour token are minutes); quoted text and other characters are
// copied. An unclosed quote raises EConvertError.
std::string FormatDateTimePattern(std::string_view pattern, TDateTime value);

// False for a pattern that FormatDateTimePattern refuses (an unclosed quote).
bool IsValidDateTimePattern(std::string_view pattern);

// The prefix of a data line: "<utc> " / "<zra> " / "<utc>  <zra> " or empty. A NaN instrument
// time gives as many "-" as the ZRA pattern has characters.
std::string BuildDataLinePrefix(const TConnectOptions& options, TDateTime utcNow, TDateTime instrumentTime);

// Request lines as the receiver writes them (without line end).
std::string BuildConnectRequest(std::string_view dataAddress, std::string_view modeText, bool utc,
                                std::string_view utcPattern, bool zra, std::string_view zraPattern);
std::string BuildArchiveRequest(std::string_view dataAddress, std::string_view startText);
std::string BuildGetDataRequest(std::string_view dataAddress, std::string_view startText);
std::string BuildDisconnectRequest(std::string_view dataAddress);
std::string BuildTryRequest(std::string_view dataAddress);
std::string BuildAppDataRequest(std::string_view dataAddress, std::string_view text);
std::string TcpDataAddress(std::string_view ip, uint16_t port);

// A peer's text as logs and error texts show it: control characters, DEL and bytes from 0x80
// become blanks, so that a peer cannot break a log line or send a terminal escape through it
// (the protocol's texts are ASCII).
std::string Printable(std::string_view text);

// The line followed by CR LF.
std::string LineToBytes(std::string_view line);

// Archive block = the store's file record: start (8), end (8), length (4), data; little-endian.
inline constexpr size_t ArchiveBlockHeaderSize = 20;
struct TArchiveBlockHeader {
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  int32_t Length = 0;
};
void EncodeArchiveBlockHeader(uint8_t* out, TDateTime start, TDateTime end, int32_t length);
void AppendArchiveBlock(std::string& out, TDateTime start, TDateTime end, std::string_view data);
// From 20 bytes; false when the length is negative or a time is not finite.
bool DecodeArchiveBlockHeader(const uint8_t* bytes, TArchiveBlockHeader& header);

// Socket error texts of the server's data clients and of the receiver.
std::string ServerSocketErrorText(int error, std::string_view message);
std::string ReceiverSocketErrorText(int error, std::string_view message);

}  // namespace qv
