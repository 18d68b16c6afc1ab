// Placeholder until the loggers land: numbers are handed out, nothing is written.
#include "core/LogUnit.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<int> g_count{0};
}

std::string LogTypeToStr(uint8_t type) {
  switch (type) {
    case 0: return "logUnlimited";
    case 1: return "logOverwrite";
    case 2: return "logCreateNew";
    default: return std::to_string(type);
  }
}

void InitializeLogUnit() { g_count = 0; }
void FinalizeLogUnit() {}
int AddLogger() { return g_count++; }
TLogger* GetLogger(int) { return nullptr; }
void Log(int, std::string_view) {}
void LogWarn(int, std::string_view) {}
void LogError(int, std::string_view) {}
void LogException(int, std::string_view, const std::exception&) {}
void LogException(int, std::string_view) {}
void LogWrite(int, std::string_view) {}
void LogNewLine(int) {}
bool IsLogOpen(int) { return false; }
std::string GetLogFileName(int) { return {}; }
void SetLogFileName(int, std::string_view, bool) {}
std::string GetLogLastError(int) { return {}; }
std::vector<std::string> GetLogHeader(int) { return {}; }
void SetLogHeader(int, std::vector<std::string>) {}
void SetLogLimit(int, TLogLimitType, uint32_t) {}
void SetLogMemoryRing(int, bool) {}
void SetLogExceptionPath(int, std::string_view) {}

}  // namespace qv
