// One numbered measurement source: its connection, its loggers and its report path.
#pragma once

#include <atomic>
#include <mutex>

namespace qv {

class TQV_Event;

class TSourceItem {
 public:
  TSourceItem(int id, TQV_Event* receiveEvent, bool resetEventWhenEmpty);
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  int ID() const { return FID; }
  // The source's three consecutive loggers: main, stream and stream-debug log.
  int MainLogger() const { return FMainLogger; }

  void CloseConnection();

  void SetRawDataAllowed(bool allowed) { FRawDataAllowed = allowed; }
  bool RawDataAllowed() const { return FRawDataAllowed; }
  void SetOpt7019(bool on) { FOpt7019 = on; }
  bool Opt7019() const { return FOpt7019; }

  // Held by the thread that runs a report order of this source; closing or replacing the
  // device takes it too, and so waits for a running fetch.
  std::recursive_mutex& FetchLock() { return FFetchLock; }

 private:
  const int FID;
  int FMainLogger;
  TQV_Event* FReceiveEvent;  // owned by the application, may be null
  bool FResetEventWhenEmpty;
  std::atomic<bool> FRawDataAllowed{false};
  std::atomic<bool> FOpt7019{false};
  std::recursive_mutex FFetchLock;
};

}  // namespace qv
