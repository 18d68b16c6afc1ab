/*
 * Keeps a settings file as "name=value" lines in memory. LoadFromFile reads them. The typed reads
 * look up names without regard to case and append the default of any missing name. The writes
 * replace or append a line. Save writes every line back through a temporary file that is then
 * renamed over the target.
 */
#include "tcp_service/App_Settings.h"

#include <cerrno>

#include "core/CommonUtils.h"
#include "platform/FileSystem.h"

namespace qv {

namespace {

// Folds ASCII capital letters only, so "Port" and "port" name the same setting; any other bytes
// must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TAppSettings::TAppSettings() { FAutoSave = ReadBool("AutoSaveSettings", false); }

int TAppSettings::Find(std::string_view name) const {
  for (size_t i = 0; i < FLines.size(); ++i) {
    const std::string_view line = FLines[i];
    // A line with no '=' gives npos here, and substr(0, npos) then compares the whole line as the
    // name.
    const size_t eq = line.find('=');
    if (SameName(line.substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

bool TAppSettings::HasName(std::string_view name) const { return Find(name) >= 0; }

void TAppSettings::LoadFromFile(const std::string& fileName) {
  FFileName = fileName;
  FLastError = 0;
  // A missing file is created empty and then read like any other; its zero lines leave Loaded
  // false and NewFile true.
  if (!PlatformFileExists(fileName)) {
    int error = 0;
    TFileHandle created = PlatformOpenForWrite(fileName, TCreateMode::OpenOrCreate, &error);
    if (!created.IsOpen()) {
      FLastError = error;
      FLoaded = false;
      return;
    }
  }
  std::string bytes;
  int error = 0;
  FLines.clear();
  if (PlatformReadSmallFile(fileName, MaxFileSize, bytes, &error)) {
    size_t start = 0;
    // Splits on '\n' and drops a trailing '\r', so both line endings load the same way. A final
    // newline adds no empty line. Example: "a=1\r\nb=2\n" gives "a=1" and "b=2", and the loop
    // stops with start at 9, the size.
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FLines.push_back(std::move(line));
      start = end + 1;
    }
  } else {
    FLastError = error;
  }
  FLoaded = !FLines.empty();
  FNewFile = FLines.empty();
}

void TAppSettings::SaveAs(const std::string& fileName) {
  FFileName = fileName;
  Save();
}

void TAppSettings::Save() {
  // Sets the version line first, so it is part of the text saved below.
  WriteInteger("INI_Version", FVersion);
  FLastSaveOk = false;
  if (FFileName.empty()) return;
  std::string text;
  for (const std::string& line : FLines) {
    text += line;
    text += '\n';
  }
  const std::string temp = FFileName + ".tmp";
  int error = 0;
  {
    TFileHandle file = PlatformOpenForWrite(temp, TCreateMode::CreateTruncate, &error);
    if (!file.IsOpen() || !PlatformWriteData(file, text.data(), text.size(), &error) ||
        !PlatformSyncData(file, &error)) {
      FLastError = error;
      file.Close();
      // A failed write or sync removes the partial temporary file and leaves the target as it was.
      PlatformDeleteFile(temp);
      return;
    }
  }
  // Reached only once the temporary file's scope has ended, after its data was synced.
  if (!PlatformRenameData(temp, FFileName, &error)) {
    FLastError = error;
    PlatformDeleteFile(temp);
    return;
  }
  FLastError = 0;
  FLastSaveOk = true;
}

bool TAppSettings::ReadBool(std::string_view name, bool defaultValue) {
  const int i = Find(name);
  if (i < 0) {
    FLines.push_back(std::string(name) + (defaultValue ? "=True" : "=False"));
    return defaultValue;
  }
  const std::string& line = FLines[static_cast<size_t>(i)];
  // Any value other than exactly "True" reads as false, including "true" and an empty value.
  return line.substr(line.find('=') + 1) == "True";
}

int32_t TAppSettings::ReadInteger(std::string_view name, int32_t defaultValue) {
  const int i = Find(name);
  if (i < 0) {
    FLines.push_back(std::string(name) + "=" + IntegerToString(defaultValue));
    return defaultValue;
  }
  const std::string& line = FLines[static_cast<size_t>(i)];
  const std::string value = line.substr(line.find('=') + 1);
  int64_t v = 0;
  // Parses into 64 bits first, so values outside the 32-bit range are refused rather than wrapped.
  // Example: "3000000000" throws.
  if (!TryStrToInt64(value, v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError("'" + value + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

std::string TAppSettings::ReadString(std::string_view name, std::string_view defaultValue) {
  const int i = Find(name);
  if (i < 0) {
    FLines.push_back(std::string(name) + "=" + std::string(defaultValue));
    return std::string(defaultValue);
  }
  const std::string& line = FLines[static_cast<size_t>(i)];
  const size_t eq = line.find('=');
  // A matching line without '=' reads as an empty value.
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

void TAppSettings::WriteString(std::string_view name, std::string_view value) {
  const int i = Find(name);
  std::string current;
  if (i >= 0) {
    const std::string& line = FLines[static_cast<size_t>(i)];
    const size_t eq = line.find('=');
    if (eq != std::string::npos) current = line.substr(eq + 1);
  }
  // An unchanged value writes nothing and does not save. A missing name compares as empty, so
  // writing an empty value to a missing name adds no line.
  if (current == value) return;
  std::string line = std::string(name) + "=" + std::string(value);
  if (i >= 0) FLines[static_cast<size_t>(i)] = std::move(line);
  else FLines.push_back(std::move(line));
  // With FAutoSave set, each changing write saves the whole file at once.
  if (FAutoSave) Save();
}

void TAppSettings::WriteInteger(std::string_view name, int32_t value) { WriteString(name, IntegerToString(value)); }

}  // namespace qv
