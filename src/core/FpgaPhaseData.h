// The report text of an FPGA instrument's phases. Both a source's report conversion and the
// TCP receiver (FPGA lines from another instance's server) make it, so it lives below both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/QV_CommonTypes.h"

namespace qv {

// FPGA phases: the code as 4 hex digits, then ";" and the 26-character text of each 16-byte
// phase (Int64 whole, Double fraction) from byte 2 of the report on. Replaces line.
void ConvertFpgaPhaseData(std::string& line, const TFormatSettings& fs, std::string_view report, uint16_t code);

}  // namespace qv
