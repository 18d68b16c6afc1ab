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
  // Everything logged so far. The file stays open: a line logged while it were closed for the
  // reading would be lost, and a test polling for it would wait in vain. The logger writes each
  // line straight to the file; a line still being written shows whole at the next look.
  std::string Text() { return ReadFile(FDir.File("log.txt")); }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  TTempDir FDir;
  int FLogger;
};

}  // namespace qv::test
