// A report converter host that stores, counts and answers nothing, so that a benchmark
// measures the conversion alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/QV_ReportConvert.h"

namespace qv::bench {

// Every override returns at once and records nothing. The three text-out methods clear their
// string, so a caller that reuses its buffer sees empty text rather than what an earlier call left
// there.
class QuietReportHost final : public IReportConvertHost {
 public:
  // Whatever is given here is what GetReceivedSec returns for the host's whole life, because
  // SetReceivedSec drops its argument.
  explicit QuietReportHost(uint32_t receivedSec = 1) : FReceivedSec(receivedSec) {}
  void ResetTimestampDataCounter() override {}
  void CheckDataPerSecondCounter(std::string& m, bool) override { m.clear(); }
  void ReSync() override {}
  void WriteReportLine(std::string_view) override {}
  void UpdateIsHTBonly() override {}
  void SetReferenceClockError(bool) override {}
  void AddTransmitBufferOverflow() override {}
  void SetReceivedSec(uint32_t) override {}
  uint32_t GetReceivedSec() override { return FReceivedSec; }
  uint8_t UserID() override { return 255; }
  void ConnectedUsersToText(std::string& t, std::string_view) override { t.clear(); }
  void Check7902Report(std::string& r, std::string_view) override { r.clear(); }
  void BinValuesToText(std::string& t, std::string_view, int32_t) override { t.clear(); }

 private:
  const uint32_t FReceivedSec;
};

}  // namespace qv::bench
