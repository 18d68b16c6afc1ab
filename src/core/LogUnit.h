// Numbered loggers: every object logs through a logger number, an index into one
// process-wide list that only grows while the library is loaded.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class TLogLimitType : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

inline constexpr uint32_t DefaultLogSizeLimit = 20971520;
inline constexpr double MinFreeDiskPercent = 10.0;

std::string LogTypeToStr(uint8_t type);

class TLogger;

// Unit lifecycle, called by the library's load and unload in their fixed order.
void InitializeLogUnit();
void FinalizeLogUnit();

// All by-number functions are callable from any thread; an invalid number does nothing
// and yields the empty value.
int AddLogger();
TLogger* GetLogger(int number);
void Log(int number, std::string_view text);
void LogWarn(int number, std::string_view text);
void LogError(int number, std::string_view text);
void LogException(int number, std::string_view text, const std::exception& e);
// For catch (...): the class and message are unknown.
void LogException(int number, std::string_view text);
void LogWrite(int number, std::string_view text);
void LogNewLine(int number);
bool IsLogOpen(int number);
std::string GetLogFileName(int number);
void SetLogFileName(int number, std::string_view name, bool errorLog);
std::string GetLogLastError(int number);
std::vector<std::string> GetLogHeader(int number);
void SetLogHeader(int number, std::vector<std::string> lines);
void SetLogLimit(int number, TLogLimitType type, uint32_t size);
void SetLogMemoryRing(int number, bool on);
void SetLogExceptionPath(int number, std::string_view directory);

}  // namespace qv
