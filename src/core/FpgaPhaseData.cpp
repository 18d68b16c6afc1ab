/*
 * Rebuilds the line from a report: the code as four hex digits, then a semicolon and a normalized
 * phase for each 16-byte record, built from its Int64 and Double halves.
 */
#include "core/FpgaPhaseData.h"

#include <algorithm>
#include <bit>

#include "core/CommonUtils.h"

namespace qv {

void ConvertFpgaPhaseData(std::string& line, const TFormatSettings& fs, std::string_view report,
                          uint16_t code) {
  line.clear();
  AppendHexNumber(line, code, 4);
  // Reports under two bytes give no phases; size 34 gives (34-2)/16 = 2; a trailing partial record
  // is dropped, and the count is capped at ReportMaxValues.
  const size_t n = report.size() < 2 ? 0 : std::min<size_t>((report.size() - 2) / 16, ReportMaxValues);
  for (size_t i = 0; i < n; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(report.data()) + 2 + i * 16;
    const int64_t whole = static_cast<int64_t>(LoadLE64(p));
    const double fraction = std::bit_cast<double>(LoadLE64(p + 8));
    line.push_back(';');
    AppendPhase(line, TQV_Phase::Normalized(whole, fraction), 8, fs);
  }
}

}  // namespace qv
