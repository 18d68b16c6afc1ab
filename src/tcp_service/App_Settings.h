// A small settings file of "name=value" lines. Typed reads add a missing name with its default,
// so a later save shows every setting that was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TAppSettings {
 public:
  TAppSettings();

  // Replaces the lines by the file's; a missing file is created empty.
  void LoadFromFile(const std::string& fileName);
  void SaveAs(const std::string& fileName);
  // Writes a temporary file beside the target, syncs it and renames it over the target, so a
  // crash leaves the old or the new file whole. Failures are swallowed (LastSaveOk tells, and
  // LastError gives their errno).
  void Save();

  bool ReadBool(std::string_view name, bool defaultValue);
  // Raises EConvertError when the value is no decimal 32-bit number.
  int32_t ReadInteger(std::string_view name, int32_t defaultValue);
  std::string ReadString(std::string_view name, std::string_view defaultValue);
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  // True when the name has a line.
  bool HasName(std::string_view name) const;

  const std::vector<std::string>& Lines() const { return FLines; }
  const std::string& FileName() const { return FFileName; }
  bool Loaded() const { return FLoaded; }
  bool NewFile() const { return FNewFile; }
  // errno of the last load, or of the last save (0 when it succeeded).
  int LastError() const { return FLastError; }
  bool LastSaveOk() const { return FLastSaveOk; }

  // Settings files are a few lines; anything longer is not one of ours.
  static constexpr size_t MaxFileSize = 1 << 20;

 private:
  // Index of the name's line, or -1.
  int Find(std::string_view name) const;

  std::vector<std::string> FLines;
  bool FAutoSave = false;
  bool FNewFile = false;
  bool FLoaded = false;
  bool FLastSaveOk = false;
  int32_t FVersion = 0;
  int FLastError = 0;
  std::string FFileName;
};

}  // namespace qv
