/*
 * Tests the checks on a TCP log address, time format and mode, and the bounded ring that holds
 * unread log lines; each refused input yields a message that names the check and repeats the whole
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/SourceTcpLog.h"

namespace qv {
namespace {

TEST(TcpLogAddress, AcceptedAndRefused) {
  struct TCase {
    const char* Address;
    const char* Message;  // empty: accepted
  };
  const std::vector<TCase> cases = {
      {"192.168.1.10:5000", ""},
      {"1.2.3.4:5000", ""},  // its colon stands at position 8
      {"1.2.3:5000", "Invalid <IP>:<Port>=1.2.3:5000"},
      {"192.168.1.10", "Invalid <IP>:<Port>=192.168.1.10"},
      {"192.168.1.300:5000", "Invalid IP address=192.168.1.300:5000"},
      {"192.168.1.10:70000", "Invalid port number=192.168.1.10:70000"},
      {"192.168.1.10:", "Invalid port number=192.168.1.10:"},
  };
  for (const auto& c : cases) {
    std::string ip, message;
    uint16_t port = 0;
    const bool ok = SplitTcpLogAddress(c.Address, ip, port, message);
    // A call succeeds exactly when the case expects no message.
    EXPECT_EQ(ok, std::string(c.Message).empty()) << c.Address;
    if (ok) {
      // Joining ip and port again must give back the input, so ip holds no port and the port was
      // read whole.
      EXPECT_EQ(ip + ":" + std::to_string(port), c.Address);
    } else {
      EXPECT_EQ(message, c.Message);
    }
  }
}

TEST(TcpLogAddress, FormatsAndModesThatWouldBreakTheRequestLine) {
  std::string message;
  EXPECT_TRUE(CheckTcpTimeFormat("yyyy-mm-dd hh:nn:ss.zzz", message));
  // A quote or a line break in the format is refused, since either would break the request line.
  EXPECT_FALSE(CheckTcpTimeFormat("hh'open", message));
  EXPECT_EQ(message, "Invalid time format string=hh'open");
  EXPECT_FALSE(CheckTcpTimeFormat("hh\r\nDISCONN 127.0.0.1:1", message));
  EXPECT_EQ(message, "Invalid time format string=hh\r\nDISCONN 127.0.0.1:1");
  EXPECT_TRUE(CheckTcpMode("MODE=PHASELOG", message));
  EXPECT_FALSE(CheckTcpMode("MODE=PHASELOG\n", message));
  EXPECT_EQ(message, "Invalid mode=MODE=PHASELOG\n");
}

TEST(TcpLogRing, FullRingDropsAndReportsOnce) {
  TTcpLogRing ring;
  bool first = false;
  for (size_t i = 0; i < TTcpLogRing::MaxLines; ++i) ASSERT_TRUE(ring.Add("line " + std::to_string(i), first));
  // Once MaxLines lines are held, Add refuses; first is set only on the first refusal after room
  // was last available.
  EXPECT_FALSE(ring.Add("dropped 1", first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(ring.Add("dropped 2", first));
  EXPECT_FALSE(first);
  std::string line;
  bool overflow = false;
  // The first Take after a drop reports overflow, and later Takes do not.
  ASSERT_TRUE(ring.Take(line, overflow));
  EXPECT_EQ(line, "line 0");
  EXPECT_TRUE(overflow);
  ASSERT_TRUE(ring.Take(line, overflow));
  EXPECT_EQ(line, "line 1");
  EXPECT_FALSE(overflow);
  // Room again: the next line is kept, behind the others.
  EXPECT_TRUE(ring.Add("after", first));
  while (ring.Take(line, overflow)) {
  }
  EXPECT_EQ(line, "after");
}

TEST(TcpLogRing, TextSizeLimitsTooNotOnlyTheLineCount) {
  TTcpLogRing ring;
  const std::string big(1 << 20, 'x');
  bool first = false;
  // Sixteen lines of 1 MiB fill the ring by their text size alone, so the seventeenth is refused.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(ring.Add(big, first));
  EXPECT_FALSE(ring.Add("y", first));
  EXPECT_EQ(ring.Count(), 16u);
  std::string line;
  bool overflow = false;
  ASSERT_TRUE(ring.Take(line, overflow));
  EXPECT_TRUE(overflow);
  // Taking one big line frees enough text room for another Add.
  EXPECT_TRUE(ring.Add("y", first));
}

}  // namespace
}  // namespace qv
