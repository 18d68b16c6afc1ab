// The archive side of the TCP report server: what a report leaves in the store, the store's
// settings, and the serving of stored hours (ARCHIVE and GETDATA, an hour streamed by its archive
// client's sender). Locks as in QV_TcpServer.h: the requests take FClientLock only to look up the
// store and the client; a sender streams its hour with no lock of the server held.
#include "tcp_service/QV_TcpServer.h"

#include <algorithm>
#include <utility>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "tcp_service/StoreData.h"

namespace qv {

namespace {

// A GETDATA waits this long at most for the store to write an hour that has just ended.
constexpr uint32_t kSettleHourMs = 5000;

}  // namespace

bool ArchiveKeepsReportCode(uint16_t code) {
  code &= 0x7FFF;
  return code < 0x7000 || code == 0x7015 || code == 0x7900 || code >= 0x7F00;
}

TArchiveVerdict BuildArchiveItems(std::string_view report, std::string& items) {
  items.clear();
  if (report.size() < 2) return TArchiveVerdict::NotKept;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(report[i]); };
  const auto kept = ArchiveKeepsReportCode;
  const auto add = [&](std::string_view a, std::string_view b) {
    items.push_back(static_cast<char>(a.size() + b.size()));
    items.append(a);
    items.append(b);
  };
  if (byte(0) >= 0xF0) {  // a packed block: its code stands behind the first byte
    if (report.size() <= 255) {
      add(report, {});
      return TArchiveVerdict::Stored;
    }
    if (report.size() < 3 || !kept(static_cast<uint16_t>((byte(1) << 8) | byte(2)))) return TArchiveVerdict::NotKept;
    const size_t parts = (byte(0) & 0x0Fu) + 1u;
    const std::string_view data = report.substr(3);
    const size_t partLength = data.size() / parts;
    if (partLength == 0 || partLength + 2 > 255) return TArchiveVerdict::TooLong;
    for (size_t i = 0; i < parts; ++i) add(report.substr(1, 2), data.substr(i * partLength, partLength));
    return TArchiveVerdict::Stored;
  }
  const uint16_t code = static_cast<uint16_t>((byte(0) << 8) | byte(1));
  if (code == 0x7016) {
    if (report.size() < 6) return TArchiveVerdict::NotKept;
    const uint32_t v = (uint32_t{byte(2)} << 24) | (uint32_t{byte(3)} << 16) | (uint32_t{byte(4)} << 8) | byte(5);
    if (v % 10 != 0) return TArchiveVerdict::NotKept;
    if (report.size() > 255) return TArchiveVerdict::TooLong;
    // A copy: the report itself is delivered as it came.
    const uint32_t tenth = v / 10;
    const char stamp[6] = {'\x70', '\x15', static_cast<char>(tenth >> 24), static_cast<char>(tenth >> 16),
                           static_cast<char>(tenth >> 8), static_cast<char>(tenth)};
    add(std::string_view(stamp, 6), report.substr(6));
    return TArchiveVerdict::Stored;
  }
  if (!kept(code)) return TArchiveVerdict::NotKept;
  if (report.size() > 255) return TArchiveVerdict::TooLong;
  add(report, {});
  return TArchiveVerdict::Stored;
}

// ----- an hour on its archive client's sender ---------------------------------------------------

bool TClientThread::SendHour(std::string file, TDateTime start, size_t maxHours, std::string& refusal, THourDone done,
                             THourAbandoned abandoned) {
  bool wake = false, queued = false, tookOver = false;
  THourDone replaced;
  std::deque<TArchiveHourJob> withdrawn;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FErrorCode != QV_No_Err) {
      refusal = FErrorText;
    } else if (FTerminated) {
      refusal = "connection stopped";
    } else {
      // A receiver that asks again for an hour it is being sent (it gave up waiting for the
      // answer) must not get the hour twice: the job goes on once and answers the new request.
      if (TArchiveHourJob* same = FHours.Find(file, start)) {
        tookOver = true;
        replaced = std::exchange(same->Done, std::move(done));
        same->Abandoned = std::move(abandoned);
      } else {
        if (FHours.Held() >= maxHours) FHours.TakeWithdrawn(withdrawn);
        if (FHours.Held() >= maxHours) {
          refusal = "too many hours queued (" + std::to_string(FHours.Held()) + ")";
        } else {
          FHours.Add(TArchiveHourJob{std::move(file), start, std::move(done), std::move(abandoned)});
          FPending = true;
          wake = FIdle;
          FIdle = false;
          queued = true;
        }
      }
    }
  }
  AnswerWithdrawnHours(FLogger, FPeer, withdrawn);
  if (tookOver) {
    Log(FLogger, "TcpClientThread(" + FPeer + ").SendArchive: hour asked again, the new request takes over its answer");
    if (replaced) replaced(false, "request taken over");
    return true;
  }
  if (wake) FWake->WakeAll();
  return queued;
}

size_t TClientThread::DropWithdrawnHours() {
  std::deque<TArchiveHourJob> withdrawn;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FHours.TakeWithdrawn(withdrawn);
  }
  AnswerWithdrawnHours(FLogger, FPeer, withdrawn);
  return withdrawn.size();
}

void TClientThread::EndHour(bool ok, const std::string& reason) {
  THourDone done;
  {
    std::lock_guard<std::mutex> lock(FLock);
    done = FHours.EndRunning();
  }
  if (done) done(ok, reason);
}

void TClientThread::StreamHour() {
  std::string file;
  TDateTime start;
  THourAbandoned abandoned;
  {
    std::lock_guard<std::mutex> lock(FLock);
    file = FHours.Running().File;
    start = FHours.Running().Start;
    abandoned = FHours.Running().Abandoned;
  }
  if (abandoned && abandoned()) {
    // The requester gave up before anything of the hour went out: it may ask again, and the
    // hour must not arrive twice.
    LogError(FLogger, "TcpClientThread(" + FPeer + ").SendArchive: request withdrawn, hour not sent: " + file);
    EndHour(false, "request withdrawn");
    return;
  }
  if (FHourReadHook) FHourReadHook(file);
  TStoreFileReader reader(FLogger);
  if (ErrorCode() != QV_No_Err) {
    EndHour(false, ErrorText());
    return;
  }
  // Read through before anything goes out: an hour that cannot be read whole is refused with
  // nothing of it sent, so that a reader asking again never gets its first part twice.
  std::string unreadable;
  if (!StoreFileReadsWhole(FLogger, file, unreadable, &FStop)) {
    if (FStop.load()) {
      EndHour(false, "connection stopped");
      return;
    }
    LogError(FLogger, "TcpClientThread(" + FPeer + ").SendArchive: hour not sent: " + unreadable);
    EndHour(false, unreadable);
    return;
  }
  if (!reader.Open(file)) {
    LogError(FLogger, "TcpClientThread(" + FPeer + ").SendArchive: cannot read " + file);
    EndHour(false, "cannot read " + file);
    return;
  }
  TStoreDataRecord record;
  size_t sent = 0;
  // One record in memory at a time, whatever the size of the hour; the header and the record's
  // data go out as they are, without a copy of the data.
  while (!FStop.load() && ErrorCode() == QV_No_Err && reader.Next(record)) {
    if (record.EndTime < start) {
      Log(FLogger, "TQV_TcpServer.SendArchive ignore record " + record.ToText());
      continue;
    }
    uint8_t header[ArchiveBlockHeaderSize];
    EncodeArchiveBlockHeader(header, record.StartTime, record.EndTime, static_cast<int32_t>(record.Data.size()));
    const size_t size = sizeof header + record.Data.size();
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQueuedBytes += size;
      FMaxQueued = std::max(FMaxQueued, FQueuedBytes);
    }
    size_t written = 0;
    const TSocketStatus s = FSocket->WriteAllIdle(std::string_view(reinterpret_cast<const char*>(header), sizeof header),
                                                  record.Data, FSendTimeoutMs, &written);
    FWritten += written;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQueuedBytes -= std::min(FQueuedBytes, size);
    }
    if (s != TSocketStatus::Ok) {
      WriteFailed(s, written, size);
      LogError(FLogger, "TQV_TcpServer.SendArchive break after error");
      break;
    }
    ++sent;
  }
  if (ErrorCode() != QV_No_Err)
    EndHour(false, ErrorText());
  else if (FStop.load())
    EndHour(false, "connection stopped");
  else if (reader.Damaged())
    // Stopped before the file's end: "OK" would pass a part of the hour off as all of it.
    EndHour(false, reader.DamageText());
  else if (sent == 0)
    // "OK" tells the receiver that blocks of the hour are on their way.
    EndHour(false, std::string(HourHadNoData));
  else
    EndHour(true, {});
}

bool TTcpDataClient::SendArchiveHour(std::string file, TDateTime start, std::string& refusal,
                                     TClientThread::THourDone done, TClientThread::THourAbandoned abandoned) {
  if (!FThread) {
    refusal = "not connected";
    return false;
  }
  if (!FThread->SendHour(std::move(file), start, FLimits.ArchiveHoursQueued, refusal, std::move(done), std::move(abandoned))) {
    SetErrorText(refusal);
    return false;
  }
  return true;
}

// ----- requests ------------------------------------------------------------------------------

bool TQV_TcpServer::CheckArchiveRequest(const char* where, const std::string& data, TDateTime& start, std::string& file,
                                        std::string& answer) {
  std::shared_ptr<TStoreDataClass> store;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    store = FStore;
  }
  if (!store) {
    answer = "ERR no archive";
    LogError(FLogger, std::string(where) + answer);
    return false;
  }
  try {
    start = ArchiveStrToDateTime(data);
  } catch (const std::exception& e) {
    answer = "ERR bad format (StartTime): " + data;
    // The message quotes the peer's text.
    LogException(FLogger, std::string(where) + Printable(answer), EConvertError(Printable(e.what())));
    return false;
  }
  const auto noData = [&] {
    answer = "ERR no archive data";
    LogError(FLogger, std::string(where) + answer + ", UTC=" + DateTimeToText(start));
    return false;
  };
  // Asked first: the hour must not end between the settling (which passes over the running
  // hour) and this look, or the part merged at a restart would pass for the whole hour.
  if (!store->HourEnded(start)) return noData();
  // An hour that has just ended may not be in its archive file yet, or only in part.
  std::string unsettled;
  if (!store->SettleHour(start, kSettleHourMs, &unsettled)) {
    // Part of the hour answered "OK" would pass for all of it; asking again later is safe.
    answer = "ERR sending archive data failed: " + unsettled;
    LogError(FLogger, std::string(where) + answer);
    return false;
  }
  if (!store->ArchiveFileExists(start)) return noData();
  file = store->GetArchiveFileName(start);
  return true;
}

std::string TQV_TcpServer::DoArchive(const TTcpRequest& r) {
  TDateTime start = 0;
  std::string file, answer;
  if (!CheckArchiveRequest("TQV_TcpServer.DoArchive: ", r.Data, start, file, answer)) return answer;
  Log(FLogger, "TQV_TcpServer.DoArchive: start=" + DateTimeToText(start));
  TConnectOptions options;
  options.Mode = TcpModeArchive;
  return StartData(NewClient(r, options));
}

std::string TQV_TcpServer::DoGet(const TTcpRequest& r, TTcpConnection* connection, bool* handedOver) {
  TDateTime start = 0;
  std::string file, answer;
  if (!CheckArchiveRequest("TQV_TcpServer.DoGet: ", r.Data, start, file, answer)) return answer;
  TClientPtr client;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    // Only an archive connection takes blocks: in a live text stream they would be garbage.
    client = FindNewestArchiveClient(r.Ip, r.Port);
  }
  if (!client) {
    answer = "ERR unknown client: " + r.Ip + ":" + std::to_string(r.Port);
    LogError(FLogger, "TQV_TcpServer.DoGet: " + answer);
    return answer;
  }
  // The store's files lie directly in its root, whatever their names hold.
  const std::string shown = file.substr(file.rfind('/') + 1);
  if (!TStoreFileReader(FLogger).Open(file)) {
    answer = "ERR sending archive data failed: cannot read " + shown;
    LogError(FLogger, "TQV_TcpServer.DoGet: " + answer);
    return answer;
  }
  // The answer follows the hour: the receiver asks for the next one only when this one is
  // through, and takes the answer to its last one, with the connection drained, for the end.
  // The hour and the request's connection go to the client's sender, which reads the hour a
  // record at a time as the receiver takes the blocks and then answers: a receiver that reads
  // slowly, or not at all, holds its own sender, never a management place.
  int handOverError = 0;
  const std::shared_ptr<TSocket> requester =
      connection && handedOver ? connection->HandOver(&handOverError) : nullptr;
  if (!requester) {
    // Nothing of the hour has gone out: asking again is safe. Waiting here instead would hold
    // the management place for as long as the receiver takes to read the hour.
    std::string reason = "request not taken over";
    if (handOverError != 0) reason += ": " + ServerSocketErrorText(handOverError, SocketErrorText(handOverError));
    return ArchiveHourAnswer(FLogger, false, reason);
  }
  *handedOver = true;
  const THourDone respond = ArchiveAnswerTo(FLogger, requester, FLimits.RequestIdleMs, file, shown);
  TArchivePlaces::TFull full = TArchivePlaces::TFull::None;
  auto place = FArchivePlaces.Reserve(r.Ip, [this] { return DropWithdrawnHours(); }, &full);
  if (!place) {
    // The limit that refused is named: a host whose own requests hold its share learns that
    // the server still has room for others.
    if (full == TArchivePlaces::TFull::Peer)
      respond(false, std::string(TcpAddressBusyRefusal) + " (" + std::to_string(FLimits.ArchiveRequestsPerPeer) + ")");
    else
      respond(false, std::string(TcpServerBusyRefusal) + " (" + std::to_string(FLimits.ArchiveRequestsQueued) + ")");
    return {};
  }
  auto done = [respond, place](bool ok, const std::string& reason) {
    respond(ok, reason);
    place->Release();
  };
  // A receiver that gave up waiting has reset the request: the hour is not sent, so that
  // asking again never brings it twice. One that only ended its side for writing still reads.
  auto abandoned = [requester] { return requester->ConnectionGone(); };
  std::string refusal;
  if (!client->SendArchiveHour(file, start, refusal, done, abandoned)) done(false, refusal);
  return {};
}

size_t TQV_TcpServer::DropWithdrawnHours() {
  std::vector<TClientPtr> clients;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    clients = FClients;
  }
  size_t dropped = 0;
  for (const auto& c : clients) dropped += c->DropWithdrawnHours();
  return dropped;
}

// ----- store ---------------------------------------------------------------------------------

void TQV_TcpServer::SetStorageEnabled(bool on) {
  std::lock_guard<std::mutex> lock(FClientLock);
  if (on == FStorageEnabled) return;
  Log(FLogger, std::string("TQV_TcpServer.SetStorageEnabled ") + (on ? "True" : "False"));
  FStorageEnabled = on;
  if (FStore) FStore->SetEnabled(on);
}

void TQV_TcpServer::SetArchivePath(std::string& answer, const std::string& path) {
  answer.clear();
  std::lock_guard<std::mutex> lock(FClientLock);
  if (path == FArchiveRoot) return;
  if (FStore) {
    answer = "Can't change archiv path. Archiv path in use: " + FArchiveRoot;
    LogError(FLogger, answer);
    return;
  }
  FArchiveRoot = path;
}

void TQV_TcpServer::StoreArchive(std::string_view item) {
  std::lock_guard<std::mutex> lock(FClientLock);
  if (FStore) FStore->AddData(item);
}

bool TQV_TcpServer::FlushStore(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(FClientLock);
  return FStore && FStore->Flush(timeoutMs);
}

std::string TQV_TcpServer::StorePath() const {
  std::lock_guard<std::mutex> lock(FClientLock);
  return FStorePath;
}

}  // namespace qv
