// A logger of its own whose lines a test reads back.
#pragma once

#include <string>

#include "TestSupport.h"
#include "core/LogUnit.h"

namespace qv::test {

class TLogCapture {
 public:
  TLogCapture() : FDir("qv_logcap"), FLogger(AddLogger()) { SetLogFileName(FLogger, FDir.File("log.txt"), false); }
  ~TLogCapture() { SetLogFileName(FLogger, "", false); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  int Logger() const { return FLogger; }
  // Everything logged so far (the file is closed and reopened for appending).
  std::string Text() {
    SetLogFileName(FLogger, "", false);
    FText += ReadFile(FDir.File("log.txt"));
    std::remove(FDir.File("log.txt").c_str());
    SetLogFileName(FLogger, FDir.File("log.txt"), false);
    return FText;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  TTempDir FDir;
  int FLogger;
  std::string FText;
};

}  // namespace qv::test
