// The record reader of UYD network instruments: one data record of the network-instrument
// library per fetch, taken by the UYD device on the fetching thread. A section of the report
// device that lives beside the UYD device, since it needs the device's library records.
#include <cstring>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_Report.h"
#include "network/QV_UYD_Device.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::UYDGetReportStruct(TQV_ReportStruct& rec) {
  struct TEndTurn {
    TQV_ReportDevice& self;
    ~TEndTurn() { self.EndReadTurn(); }
  } endTurn{*this};
  TakeSavedReport(rec);
  if (rec.GetKind() != TQV_ValueKind::None) {
    if (FDevice.GetLowLevelLog()) Log(".UYDGetReportStruct saved report=" + rec.ToLogText());
    return QV_No_Err;
  }
  auto* device = dynamic_cast<TQV_UYDDevice*>(&FDevice);
  if (device == nullptr) return NotSupported(rec, "UYDGetReportStruct");

  TUYDDataRecord data;
  if (const TQV_ErrorCode got = device->GetData(data); got != QV_No_Err) {
    std::string text;
    TQV_ErrorCode e = CheckDeviceError(text);
    if (e == QV_No_Err) e = got;
    // The library's full buffer is the application's receive-buffer overflow.
    if (e == QV_UYD_BufferToSmall) e = QV_Err_ReceiveBufferOverflow;
    rec.SetError(e, text);
    return QV_No_Err;
  }
  // Values are taken only from the record's own value bytes, and only in the two sizes the
  // library defines: anything else would be values made of the wrong bytes.
  if (!IsValidUYDRecord(data)) {
    const std::string text = "Invalid UYD data record: count=" + std::to_string(data.value_count) +
                             ", size=" + std::to_string(data.value_size);
    LogError(".UYDGetReportStruct " + text + ": " + UYDDataRecordToText(data));
    rec.SetError(QV_Err_BadFormat, text);
    return QV_No_Err;
  }
  const int32_t count = UYDRecordValueCount(data);
  if (count == 0) return QV_No_Err;
  const uint16_t code = device->GetReportHeader();
  if (IsUYDPhaseRecord(data)) {
    TQV_PhaseValues phases{};
    std::memcpy(phases.data(), data.values, static_cast<size_t>(count) * sizeof(TQV_Phase));
    rec.SetPhases(code, count, phases.data());
  } else {
    double values[ReportMaxValues] = {};
    std::memcpy(values, data.values, static_cast<size_t>(count) * sizeof(double));
    rec.SetDoubles(code, count, values);
  }
  if (FDeviceMs == -1) Log(".UYDGetReportStruct set first FDeviceMs=" + UIntToStrSep(data.time_ms, '.'));
  FDeviceMs = static_cast<int64_t>(data.time_ms);
  rec.SetTimeMs(FDeviceMs);
  return QV_No_Err;
}

}  // namespace qv
