/*
 * Tests the text protocol between receiver and server with table-driven cases. They cover
 * splitting request lines into keyword, address and data, and the refusal text for each bad form.
 * They also cover CONNECT option parsing, date-time patterns and data-line prefixes, request
 * building, mode names, archive block headers and socket error texts. One test feeds a built
 * request back through both parsers, so the two sides are checked against each other.
 */
#include "tcp_service/TcpProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/CommonUtils.h"

namespace qv {
namespace {

// Holds one request line and what ParseTcpRequest should yield; ip, port and data are checked only
// when ok is true.
struct TRequestCase {
  const char* line;
  bool ok;
  const char* answerOrKeyword;  // refusal text, or the keyword when accepted
  const char* ip;
  uint16_t port;
  const char* data;
};

// Refusals come in three forms: a line without a seven-letter keyword and a blank gives "unknown
// request" with the whole line, a bad address gives "bad format" with the address text, and an
// unlisted keyword gives "not supported" with the keyword alone.
TEST(TcpProtocol, RequestSplitAndRefusals) {
  const TRequestCase cases[] = {
      {"CONNECT 127.0.0.1:5000", true, "CONNECT", "127.0.0.1", 5000, ""},
      {"CONNECT 127.0.0.1:5000 MODE=PHASELOG UTC-Time=hh:nn", true, "CONNECT", "127.0.0.1", 5000,
       "MODE=PHASELOG UTC-Time=hh:nn"},
      {"APPDATA 10.1.2.3:0 two  blanks ", true, "APPDATA", "10.1.2.3", 0, "two  blanks "},
      {"GETDATA 1.2.3.4:65535 20261214_100000", true, "GETDATA", "1.2.3.4", 65535, "20261214_100000"},
      // The keyword is exactly seven characters.
      {"CONNECTS 127.0.0.1:5000", false, "ERR unknown request: CONNECTS 127.0.0.1:5000", "", 0, ""},
      {"CONNECT", false, "ERR unknown request: CONNECT", "", 0, ""},
      {"", false, "ERR unknown request: ", "", 0, ""},
      // Address part: a dotted quad, a colon at the rest's eighth character or later, a word port.
      {"CONNECT 127.0.1:5000", false, "ERR bad format (IP:Port): 127.0.1:5000", "", 0, ""},
      {"CONNECT 1.2.3:45", false, "ERR bad format (IP:Port): 1.2.3:45", "", 0, ""},
      {"CONNECT 127.0.0.1:70000", false, "ERR bad format (IP:Port): 127.0.0.1:70000", "", 0, ""},
      {"CONNECT 127.0.0.1", false, "ERR bad format (IP:Port): 127.0.0.1", "", 0, ""},
      {"CONNECT 127.0.0.256:1", false, "ERR bad format (IP:Port): 127.0.0.256:1", "", 0, ""},
      {"CONNECT 127.0.0.1:-1", false, "ERR bad format (IP:Port): 127.0.0.1:-1", "", 0, ""},
      // Seven letters but none of the six, or lower case.
      {"connect 127.0.0.1:5000", false, "ERR request not supported: connect", "", 0, ""},
      {"FOOBARS 127.0.0.1:5000", false, "ERR request not supported: FOOBARS", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TTcpRequest r;
    std::string answer;
    ASSERT_EQ(ParseTcpRequest(c.line, r, answer), c.ok);
    if (!c.ok) {
      EXPECT_EQ(answer, c.answerOrKeyword);
      continue;
    }
    EXPECT_EQ(r.Keyword, c.answerOrKeyword);
    EXPECT_EQ(r.Ip, c.ip);
    EXPECT_EQ(r.Port, c.port);
    // Data is everything after the blank that ends the address, kept verbatim, so inner double
    // blanks and a trailing blank survive.
    EXPECT_EQ(r.Data, c.data);
  }
  TTcpRequest r;
  std::string answer;
  const std::pair<const char*, TTcpRequestKind> kinds[] = {
      {"CONNECT", TTcpRequestKind::Connect}, {"DISCONN", TTcpRequestKind::Disconnect},
      {"TRYBABY", TTcpRequestKind::Try},     {"ARCHIVE", TTcpRequestKind::Archive},
      {"GETDATA", TTcpRequestKind::GetData}, {"APPDATA", TTcpRequestKind::AppData}};
  // Each of the six keywords maps to its own request kind, and an empty data part is accepted.
  for (const auto& [kw, kind] : kinds) {
    ASSERT_TRUE(ParseTcpRequest(std::string(kw) + " 127.0.0.1:1", r, answer));
    EXPECT_EQ(r.Kind, kind) << kw;
  }
}

// Holds the expected result of ParseConnectOptions; the remaining fields are checked only when ok
// is true.
struct TOptionCase {
  const char* data;
  bool ok;
  uint8_t mode;
  bool utc;
  const char* utcPattern;
  bool zra;
  const char* zraPattern;
};

// Mode defaults to 7 when no MODE option is given, and mode names must be upper case. A time
// pattern may span at most two words, and an empty pattern is accepted.
TEST(TcpProtocol, ConnectOptions) {
  const TOptionCase cases[] = {
      {"", true, 7, false, "", false, ""},
      {"MODE=PHASELOG", true, 16, false, "", false, ""},
      {"MODE=USERLOG2  MODE=FREQLOG", true, 17, false, "", false, ""},  // later wins, blanks skipped
      {"UTC-Time=yyyy-mm-dd hh:nn:ss", true, 7, true, "yyyy-mm-dd hh:nn:ss", false, ""},
      // UTC still open after a one-word ZRA option: the extra word joins the UTC pattern.
      {"UTC-Time=hh:nn ZRA-Time=ss word", true, 7, true, "hh:nn word", true, "ss"},
      {"ZRA-Time=dd hh MODE=HTBLOG", true, 19, false, "", true, "dd hh"},
      {"MODE=HTBLOG UTC-Time=a b c", false, 0, false, "", false, ""},  // a third word
      {"MODE=phaselog", false, 0, false, "", false, ""},
      {"hello", false, 0, false, "", false, ""},
      {"UTC-Time=", true, 7, true, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    TConnectOptions o;
    ASSERT_EQ(ParseConnectOptions(c.data, o), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o.Mode, c.mode);
    EXPECT_EQ(o.Utc, c.utc);
    EXPECT_EQ(o.UtcPattern, c.utcPattern);
    EXPECT_EQ(o.Zra, c.zra);
    EXPECT_EQ(o.ZraPattern, c.zraPattern);
  }
}

TEST(TcpProtocol, DateTimePatternsAndPrefixes) {
  // The last part, 42, is milliseconds, as the zzz output shows.
  const TDateTime t = EncodeDateTime(TDateTimeParts{2026, 3, 4, 5, 7, 9, 42});
  // Doubled letters pad to two digits and yyyy gives four, while single letters print unpadded. mm
  // means minutes right after an hour token and month otherwise, so "mm hh mm" gives month, hour
  // and minute.
  const std::pair<const char*, const char*> cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2026-03-04 05:07:09.042"},
      {"yy/m/d h:n:s z", "26/3/4 5:7:9 42"},
      {"hh:mm", "05:07"},    // minutes after an hour token
      {"mm hh mm", "03 05 07"},
      {"hhmm", "0507"},
      {"'hh' \"mm\" x", "hh mm x"},  // quoted text is copied
      {"", ""},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(FormatDateTimePattern(pattern, t), expected) << pattern;
  // A quote left open throws EConvertError instead of copying the rest of the pattern.
  EXPECT_THROW(FormatDateTimePattern("hh 'open", t), EConvertError);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  TConnectOptions o;
  // With neither stamp enabled the prefix is empty, and each enabled stamp adds its formatted time
  // and a blank.
  EXPECT_EQ(BuildDataLinePrefix(o, t, nan), "");
  o.Utc = true;
  o.UtcPattern = "hh:nn:ss";
  EXPECT_EQ(BuildDataLinePrefix(o, t, nan), "05:07:09 ");
  o.Zra = true;
  o.ZraPattern = "hh:nn:ss";
  // A NaN ZRA time prints as a run of dashes, eight here. With UTC also on, the ZRA part is set
  // off by a second blank.
  EXPECT_EQ(BuildDataLinePrefix(o, t, nan), "05:07:09  -------- ");
  // One twenty-fourth of a day is one hour, so the ZRA time reads 06:07:09.
  EXPECT_EQ(BuildDataLinePrefix(o, t, t + 1.0 / 24), "05:07:09  06:07:09 ");
  o.Utc = false;
  EXPECT_EQ(BuildDataLinePrefix(o, t, nan), "-------- ");
}

TEST(TcpProtocol, ReceiverRequestLinesAndNames) {
  const std::string a = TcpDataAddress("127.0.0.1", 4711);
  EXPECT_EQ(a, "127.0.0.1:4711");
  // With empty mode data nothing follows the address, even though both time flags are true.
  EXPECT_EQ(BuildConnectRequest(a, "", true, "hh", true, "nn"), "CONNECT 127.0.0.1:4711");
  EXPECT_EQ(BuildConnectRequest(a, "MODE=PHASELOG", true, "hh nn", true, "ss"),
            "CONNECT 127.0.0.1:4711 MODE=PHASELOG UTC-Time=hh nn ZRA-Time=ss");
  EXPECT_EQ(BuildArchiveRequest(a, "20261214_100000"), "ARCHIVE 127.0.0.1:4711 20261214_100000");
  EXPECT_EQ(BuildGetDataRequest(a, "20261214_100000"), "GETDATA 127.0.0.1:4711 20261214_100000");
  EXPECT_EQ(BuildDisconnectRequest(a), "DISCONN 127.0.0.1:4711");
  EXPECT_EQ(BuildTryRequest(a), "TRYBABY 127.0.0.1:4711");
  EXPECT_EQ(BuildAppDataRequest(a, "x y"), "APPDATA 127.0.0.1:4711 x y");
  EXPECT_EQ(LineToBytes("OK"), "OK\r\n");
  EXPECT_EQ(LineToBytes(""), "\r\n");
  // The authentication line itself holds no CR or LF, so the first line break found is the
  // appended one.
  EXPECT_EQ(LineToBytes(TcpAuthLine).find_first_of("\r\n"), TcpAuthLine.size());

  // Every request the receiver builds is one the server splits back into the same parts.
  TTcpRequest r;
  std::string answer;
  ASSERT_TRUE(ParseTcpRequest(BuildConnectRequest(a, "MODE=PHASELOG", true, "hh nn", true, "ss"), r, answer));
  TConnectOptions o;
  ASSERT_TRUE(ParseConnectOptions(r.Data, o));
  EXPECT_EQ(o.Mode, 16);
  EXPECT_EQ(o.UtcPattern, "hh nn");
  EXPECT_EQ(o.ZraPattern, "ss");

  // Known modes map to their names, with 7 meaning all reports, and any other value prints as two
  // upper-case hex digits.
  const std::pair<int, const char*> names[] = {{0, "PHASE"},     {2, "FREQ"},    {4, "PHASEDIFF"},
                                               {7, "all Reports"}, {16, "PHASELOG"}, {21, "PHASEPREDECESSORLOG"},
                                               {23, "USERLOG2"},  {255, "FF"},    {1, "01"}};
  for (const auto& [mode, name] : names) EXPECT_EQ(TcpModeName(static_cast<uint8_t>(mode)), name);
}

TEST(TcpProtocol, ArchiveBlocks) {
  std::string block;
  AppendArchiveBlock(block, 46000.5, 46000.75, "");
  // Each block is a 20-byte header followed by the payload. The header holds the start and end
  // times as 8-byte doubles and then a 4-byte length, so 43 is two headers plus three payload
  // bytes.
  ASSERT_EQ(block.size(), 20u);  // a block of length 0
  AppendArchiveBlock(block, 1.0, 2.0, std::string("\x02" "ab", 3));
  ASSERT_EQ(block.size(), 43u);
  // 1.0 as an IEEE double, little-endian, then the length.
  EXPECT_EQ(block.substr(20, 8), std::string("\0\0\0\0\0\0\xF0\x3F", 8));
  // The second block starts at 20, and its length field follows the two doubles at 20 + 16 = 36.
  EXPECT_EQ(block.substr(36, 4), std::string("\x03\0\0\0", 4));
  TArchiveBlockHeader h;
  ASSERT_TRUE(DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(block.data()), h));
  EXPECT_EQ(h.StartTime, 46000.5);
  EXPECT_EQ(h.EndTime, 46000.75);
  EXPECT_EQ(h.Length, 0);
  // Byte 19 is the highest byte of the little-endian length, so 0x80 there sets the sign bit.
  std::string bad = block.substr(20, 20);
  bad[19] = '\x80';  // negative length
  EXPECT_FALSE(DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(bad.data()), h));
  bad = block.substr(20, 20);
  bad.replace(0, 8, std::string("\0\0\0\0\0\0\xF8\x7F", 8));  // NaN start
  EXPECT_FALSE(DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(bad.data()), h));
}

TEST(TcpProtocol, SocketErrorTables) {
  // Codes 101, 110 and 113 get fixed texts and ignore the message argument, while any other code
  // yields the code and the message.
  EXPECT_EQ(ServerSocketErrorText(101, "x"), "No connection to network");
  EXPECT_EQ(ServerSocketErrorText(110, "x"), "No connection to data server");
  EXPECT_EQ(ServerSocketErrorText(113, "x"), "No connection to data server");
  EXPECT_EQ(ServerSocketErrorText(104, "Connection reset by peer"), "SocketError(104): Connection reset by peer");
  EXPECT_EQ(ReceiverSocketErrorText(101, "x"), "No connection to network");
  // The receiver's table differs: 113 names the TCP server, and 110 falls through to the generic
  // form with the receiver's own prefix.
  EXPECT_EQ(ReceiverSocketErrorText(113, "x"), "No connection to TCP-Server");
  EXPECT_EQ(ReceiverSocketErrorText(110, "Connection timed out"), "TcpReceiver.SocketError(110): Connection timed out");
}

}  // namespace
}  // namespace qv
