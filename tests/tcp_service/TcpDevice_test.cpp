/*
 * Checks how a TCP device turns receiver callbacks into ring-buffer bytes. A live device wraps
 * each line in a frame made of byte 0x01, the decimal length, byte 0x02 and then the line, while
 * an archive device stores pieces unchanged. The tests also cover overflow clearing, serial
 * numbering, refusal of commands and copying of the receiver's error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/CircularBuffer.h"
#include "devices/QV_Report.h"
#include "tcp_service/QV_TcpDevice.h"
#include "tcp_service/QV_TcpReceiver.h"

namespace qv {
namespace {

// Reads the whole ring without consuming it, using the device's current fill level as the length.
std::string RingBytes(TQV_TcpDevice& dev) {
  std::string s;
  dev.ReceiveBuffer().PeekAnsiString(s, dev.GetBufferAmount());
  return s;
}

TEST(TcpDevice, LiveLinesAreFramedAndAnOverflowKeepsTheNewestFrame) {
  TQV_TcpDevice dev(0, 0, nullptr, true, "127.0.0.1", 1);
  const std::string line(23, 'a');
  dev.ReceiverCallBack(&line);
  EXPECT_EQ(RingBytes(dev), "\x01" "23\x02" + line);
  EXPECT_EQ(dev.GetLastError(), QV_No_Err);

  // Two 600 KiB lines together exceed the ring, so the second write clears it and only the second
  // frame remains.
  const std::string big(600 * 1024, 'b');
  dev.ReceiverCallBack(&big);
  const std::string big2(600 * 1024, 'c');
  dev.ReceiverCallBack(&big2);
  EXPECT_EQ(dev.GetLastError(), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(dev.GetLastErrorText(), "TcpDevice: Receive buffer overflow, buffer cleared");
  // The reader learns of the clear first (its peeks see nothing before that).
  EXPECT_TRUE(dev.IsBufferCleared());
  EXPECT_TRUE(RingBytes(dev) == "\x01" + std::to_string(big2.size()) + "\x02" + big2);

  // The reader takes the frame whole.
  TQV_ReportDevice reports(dev);
  std::string text;
  // Clears the overflow error first, so the QV_No_Err checked next comes from the read alone.
  dev.ClearError();
  EXPECT_EQ(reports.TCPGetReport(text), QV_No_Err);
  EXPECT_TRUE(text == big2);
}

TEST(TcpDevice, ArchivePiecesEnterUnchanged) {
  auto dev = TQV_TcpDevice::CreateArchive(0, 0, nullptr, true, "127.0.0.1", 1, 46000.5, 0);
  std::string piece(10240, '\0');
  // Multiples of seven cycle through every byte value, zero included, so any framing or text
  // handling would show in the comparison.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7);
  dev->ReceiverCallBack(&piece);
  EXPECT_TRUE(RingBytes(*dev) == piece);
  EXPECT_EQ(dev->GetDeviceKind(), TQV_DeviceKind::QV_TCP_Archive);
}

TEST(TcpDevice, RefusesCommandsAndNumbersLiveDevicesOnly) {
  TQV_TcpDevice first(0, 0, nullptr, true, "127.0.0.1", 1);
  TQV_TcpDevice second(0, 0, nullptr, true, "127.0.0.1", 1);
  auto archive = TQV_TcpDevice::CreateArchive(0, 0, nullptr, true, "127.0.0.1", 1, 46000.5, 0);
  // Live devices take consecutive numbers above the base, while an archive device reports -1.
  EXPECT_GT(first.GetSerialNumberValue(), TcpDeviceSerialNumberBase);
  EXPECT_EQ(second.GetSerialNumberValue(), first.GetSerialNumberValue() + 1);
  EXPECT_EQ(archive->GetSerialNumberValue(), -1);
  EXPECT_TRUE(first.GetDirectWrite());

  // The device refuses the command by returning false and leaves no buffered bytes and no error
  // behind.
  EXPECT_FALSE(first.WriteCommand(std::string("\x01\x02", 2)));
  EXPECT_EQ(first.GetBufferAmount(), 0u);
  EXPECT_EQ(first.GetLastError(), QV_No_Err);
  // rfind at position 0 is a prefix test, and the streamed text shows the full string on failure.
  EXPECT_EQ(first.ToString().rfind("QV_TCP_Device: Receiver=QV_TcpReceiver: Peer=127.0.0.1:1", 0), 0u) << first.ToString();
}

TEST(TcpDevice, ACallbackWithoutLineTakesTheReceiverError) {
  TQV_TcpDevice dev(0, 0, nullptr, true, "127.0.0.1", 1);
  dev.SetLastError(QV_Err_ServerDown, "old");
  // With no line, the device copies the receiver's error state, which replaces the error set just
  // above.
  dev.ReceiverCallBack(nullptr);
  EXPECT_EQ(dev.GetLastError(), QV_No_Err);  // the receiver has none
  EXPECT_EQ(dev.GetLastErrorText(), "");
}

}  // namespace
}  // namespace qv
