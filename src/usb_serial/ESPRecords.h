// What the ESP transports (serial line, USB) share in reading an instrument's records.
#pragma once

#include <string>

#include "core/QV_CommonTypes.h"

namespace qv {

class TQV_BaseDevice;

// A measurement record arrived while the device awaits the response to an interval, mode,
// scrambler, channel or phase-reset command: the wait ends when the record's header word shows
// the command took effect. Call before the device's header word is set from the record.
// Log lines begin with prefix.
void CheckESPCommandResponse(TQV_BaseDevice& device, const TQV_BinReport& rec, const std::string& prefix);

}  // namespace qv
