// What the exports and the units beneath them both hand to the application: the library's
// version text, the result codes of the exports, and the copy of a text into a caller's buffer.
// Kept apart from the exports so that the source, the report orders and the enumeration can
// use them without reaching up into the export unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The library's version text. A constant so that the report path can use it without the API lock.
inline constexpr const char* DLLVersionText = "21.2.4 26-06-03";

std::string SourceIdNotFoundText(int id);

// Copies text and a zero byte into a caller's buffer of `size` bytes; true when it had to cut.
bool CopyToCallerBuffer(char* buffer, size_t size, std::string_view text);

// The export result code of a library error code.
int ErrorToResultCode(uint8_t code);

}  // namespace qv
