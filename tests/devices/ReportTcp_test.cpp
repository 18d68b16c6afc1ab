/*
 * Checks how TQV_ReportDevice cuts framed text lines out of a TCP device's receive ring and
 * length-prefixed items out of a TCP archive ring. Each test fills a TTestDevice ring with Push,
 * reads with TCPGetReport or TCPArchiveGetReport, and compares the returned code, the text and the
 * bytes left in the ring. A text frame is 0x01, decimal length digits, 0x02 and the payload. A bad
 * header comes back as QV_Err_BadFormat with the skipped bytes in the text, and the next call
 * still finds the following frame. With nothing stored, the device's last error is handed on once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/QV_Report.h"
#include "TestDevice.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::TTestDevice;
using K = TQV_DeviceKind;

// Builds a frame for a line of any length: "7000;" gives 0x01, "5", 0x02 and "7000;", eight bytes
// in all.
std::string Frame(const std::string& line) { return "\x01" + std::to_string(line.size()) + "\x02" + line; }

// One read's outcome: the code the reader returned and the text it filled.
struct TRead {
  TQV_ErrorCode Code;
  std::string Text;
};

// Reads until the ring is empty (at most limit reads).
std::vector<TRead> ReadAll(TQV_ReportDevice& reports, int limit = 20) {
  std::vector<TRead> out;
  // The limit ends the loop even if some input makes the reader consume nothing, so a stuck reader
  // shows as too many reads rather than a hang.
  for (int i = 0; i < limit && reports.Device().GetBufferAmount() > 0; ++i) {
    TRead r{QV_No_Err, {}};
    r.Code = reports.TCPGetReport(r.Text);
    out.push_back(r);
  }
  return out;
}

struct TFrameCase {
  const char* Name;
  std::string Ring;
  std::vector<TRead> Expected;
};

TEST(TcpReader, FramesFromTheRing) {
  // The first 23 bytes of this line have a two-digit length, so their frame is 1 + 2 + 1 + 23 = 27
  // bytes.
  const std::string line23 = "7015;                 12";
  ASSERT_EQ(line23.size(), 24u);
  const std::string l23 = line23.substr(0, 23);
  // Prefix of the error text that carries the bytes the reader skipped.
  const std::string noTcp = "GetReport: Format error, no TCP string: ";
  // An error text shows at most the eight bytes a header may span. In the garbage case that is
  // "xyz" plus the first five bytes of the next frame, yet the next read still returns "7000;", so
  // the bytes shown are not all consumed. The length 99 with only six bytes after it gives the
  // not-enough-bytes error holding the whole ring, and the next read still returns "7000;".
  const std::vector<TFrameCase> cases = {
      {"23 bytes", Frame(l23), {{QV_No_Err, l23}}},
      {"two frames in order", Frame("7000;") + Frame("7015; 1"), {{QV_No_Err, "7000;"}, {QV_No_Err, "7015; 1"}}},
      // 0x01, six digits and 0x02 just fill the header window; a seventh digit pushes 0x02 out.
      {"six length digits", std::string("\x01" "000003\x02" "abc"), {{QV_No_Err, "abc"}}},
      {"seven length digits", std::string("\x01" "0000003\x02" "abc") + Frame("7000;"),
       {{QV_Err_BadFormat, noTcp + "\x01" "0000003"}, {QV_No_Err, "7000;"}}},
      {"garbage before a frame", "xyz" + Frame("7000;"),
       {{QV_Err_BadFormat, noTcp + "xyz" + Frame("7000;").substr(0, 5)}, {QV_No_Err, "7000;"}}},
      {"a length that is no number", std::string("\x01" "1a\x02" "xxxxx") + Frame("7000;"),
       {{QV_Err_BadFormat, noTcp + "\x01" "1a\x02" "xxxx"}, {QV_No_Err, "7000;"}}},
      {"a signed length", std::string("\x01" "-1\x02" "xxxxx") + Frame("7000;"),
       {{QV_Err_BadFormat, noTcp + "\x01" "-1\x02" "xxxx"}, {QV_No_Err, "7000;"}}},
      // A frame under the header window is delivered: it may be the last line for a long time.
      {"whole frame under 8 bytes", Frame("ab"), {{QV_No_Err, "ab"}}},
      {"zero length", std::string("\x01" "0\x02") + Frame("7000;"), {{QV_No_Err, ""}, {QV_No_Err, "7000;"}}},
      {"frame longer than what is stored", std::string("\x01" "99\x02" "abcdef") + Frame("7000;"),
       {{QV_Err_BadFormat, "GetReport: Format error, not enough bytes: " + std::string("\x01" "99\x02" "abcdef") + Frame("7000;")},
        {QV_No_Err, "7000;"}}},
  };
  // Each case gets a fresh device and reader, so no bytes or reader state carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestDevice dev(K::QV_TCP_Device, TQV_PeerType::unknown);
    TQV_ReportDevice reports(dev);
    ASSERT_TRUE(dev.Push(c.Ring));
    const auto got = ReadAll(reports);
    ASSERT_EQ(got.size(), c.Expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Code, c.Expected[i].Code) << i;
      EXPECT_EQ(got[i].Text, c.Expected[i].Text) << i;
    }
    // Every case ends with an empty ring, so the error paths consume what they skip as well as the
    // good frames.
    EXPECT_EQ(dev.GetBufferAmount(), 0u);
  }
}

// The header announces 5 bytes but only "70" follows. The first read returns no error and empty
// text and leaves all five stored bytes; once "00;" arrives, the same call delivers the whole
// line.
TEST(TcpReader, PartOfAShortFrameWaitsForItsRest) {
  TTestDevice dev(K::QV_TCP_Device, TQV_PeerType::unknown);
  TQV_ReportDevice reports(dev);
  std::string text;
  ASSERT_TRUE(dev.Push(std::string("\x01" "5\x02" "70")));
  EXPECT_EQ(reports.TCPGetReport(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(dev.GetBufferAmount(), 5u);
  ASSERT_TRUE(dev.Push("00;"));
  EXPECT_EQ(reports.TCPGetReport(text), QV_No_Err);
  EXPECT_EQ(text, "7000;");
}

// With an empty ring the reader returns the device's error code and text, but only once: the
// second call gives QV_No_Err and empty text.
TEST(TcpReader, AnEmptyRingHandsOnTheDeviceError) {
  TTestDevice dev(K::QV_TCP_Device, TQV_PeerType::unknown);
  TQV_ReportDevice reports(dev);
  dev.SetLastError(QV_Err_ServerDown, "TCP-Server has closed");
  std::string text;
  EXPECT_EQ(reports.TCPGetReport(text), QV_Err_ServerDown);
  EXPECT_EQ(text, "TCP-Server has closed");
  EXPECT_EQ(reports.TCPGetReport(text), QV_No_Err);
  EXPECT_EQ(text, "");
}

// Each archive item is a length byte followed by that many bytes. The six-byte stamp ends in 123,
// and after it is read GetDeviceMs gives 123000.
TEST(TcpArchiveReader, ItemsFromTheRing) {
  TTestDevice dev(K::QV_TCP_Archive, TQV_PeerType::unknown);
  TQV_ReportDevice reports(dev);
  const std::string stamp = test::Bytes({0x70, 0x15, 0, 0, 0, 123});
  const std::string data = test::Bytes({0x01, 0x00, 0x01, 0x02, 0x03});
  // Ring contents: length 6 and the stamp, length 0, then length 5 with only two of its five
  // bytes.
  ASSERT_TRUE(dev.Push(std::string(1, 6) + stamp + std::string(1, 0) + std::string(1, 5) + data.substr(0, 2)));
  std::string text;
  EXPECT_EQ(reports.TCPArchiveGetReport(text), QV_No_Err);
  EXPECT_EQ(text, stamp);
  EXPECT_EQ(reports.GetDeviceMs(), 123000);
  EXPECT_EQ(reports.TCPArchiveGetReport(text), QV_No_Err);  // an empty item
  EXPECT_EQ(text, "");
  // The length byte has come, the rest has not: reported, and nothing consumed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reports.TCPArchiveGetReport(text), QV_Err_BadFormat);
    EXPECT_EQ(text, "GetReport: Format error, not enough bytes. Expected: 5");
    EXPECT_EQ(dev.GetBufferAmount(), 3u);
  }
  ASSERT_TRUE(dev.Push(data.substr(2)));
  EXPECT_EQ(reports.TCPArchiveGetReport(text), QV_No_Err);
  EXPECT_EQ(text, data);
  // Once the ring is empty, the device's end-of-file error comes through in place of an item.
  dev.SetLastError(QV_Err_EndOfFile, "End of archive data");
  EXPECT_EQ(reports.TCPArchiveGetReport(text), QV_Err_EndOfFile);
  EXPECT_EQ(text, "End of archive data");
}

}  // namespace
}  // namespace qv
