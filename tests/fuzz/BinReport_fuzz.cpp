// Binary report records and report records from untrusted bytes: every decoder, dump and
// conversion must stay inside the record, whatever the instrument or a peer sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/QV_CommonTypes.h"

namespace qv_fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline int FuzzBinReport(const uint8_t* data, size_t size) {
  using namespace qv;
  for (bool headerOnly : {false, true}) {
    TQV_BinReport r;
    const bool ok = r.ParseFromBytes(data, size, headerOnly);
    Check(r.GetSize() <= static_cast<int>(BinReportMaxSize));
    if (!ok) continue;
    for (bool newFormat : {false, true}) {
      std::string legacy;
      r.ToLegacyReport(legacy, newFormat);
      Check(legacy.size() >= 2 || r.IsEmpty() || r.IsMeasurement());
      (void)r.ToLogText(newFormat);
      (void)r.GetReportHeader(newFormat);
      (void)r.GetScrambler(newFormat);
    }
    (void)r.HeaderToShortText();
    (void)r.GetCheckSumError();
    (void)r.FindMagicInValues();
    (void)r.GetInterval();
    (void)r.GetNextBufferPtr();
    (void)r.GetNextBufferPtr17();
    const auto payload = r.GetPayloadBytes();
    Check(payload.size() <= static_cast<size_t>(r.GetValuesSize()));
    if (!headerOnly) {
      const std::string bytes = r.ToBytes();
      Check(bytes.empty() || std::memcmp(bytes.data(), data, bytes.size()) == 0);
    }
  }
  (void)FindNextMagic(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)TQV_BinReport::HasSecondMagic(std::string_view(reinterpret_cast<const char*>(data), size));

  // A 512-byte record as it may come back from elsewhere: texts never read past its data.
  TQV_ReportStruct rec;
  std::memcpy(&rec, data, std::min(size, sizeof rec));
  if (static_cast<uint8_t>(rec.Kind) > 5) rec.Kind = TQV_ValueKind::Message;
  const TFormatSettings fs{};
  std::string text;
  rec.ToText(text, fs);
  (void)rec.ToLogText();
  (void)rec.GetPhases();
  (void)rec.GetDoubles();
  (void)rec.GetTimestamp();
  Check(rec.GetDataString().size() <= static_cast<size_t>(ReportDataSize));

  // Setters with lengths straight from the input.
  if (size >= 6) {
    int32_t length;
    std::memcpy(&length, data + 2, 4);
    const std::string buf(data, data + size);
    rec.SetMessage(static_cast<uint16_t>(data[0] << 8 | data[1]), std::min<int64_t>(length, size) == length ? length : -1,
                   buf.data());
    Check(rec.DataLength >= 0 && rec.DataLength <= ReportDataSize);
    rec.SetDoublesFromBytes(0x7901, std::min<int64_t>(length, size) == length ? length : -1, buf.data());
    Check(rec.DataLength >= 0 && rec.DataLength <= ReportDataSize);
  }
  return 0;
}

}  // namespace qv_fuzz

#ifndef QV_FUZZ_BODY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz::FuzzBinReport(data, size); }
#endif
