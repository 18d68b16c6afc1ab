// The archive requests: the hour queue of a client's sender (under its lock), the answers of
// ended hours (no lock), and the places of all clients (atomic).
#include "tcp_service/ArchiveRequests.h"

#include <algorithm>
#include <utility>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

// Returns the first job whose File and Start both match, checking the running job before the
// waiting ones in their order.
TArchiveHourJob* TArchiveHourQueue::Find(const std::string& file, TDateTime start) {
  if (FRunning && FCurrent.File == file && FCurrent.Start == start) return &FCurrent;
  for (auto& job : FHours)
    if (job.File == file && job.Start == start) return &job;
  return nullptr;
}

void TArchiveHourQueue::TakeWithdrawn(std::deque<TArchiveHourJob>& out) {
  for (auto it = FHours.begin(); it != FHours.end();) {
    // A job with no Abandoned function is never withdrawn. The running job is not checked here.
    if (it->Abandoned && it->Abandoned()) {
      out.push_back(std::move(*it));
      it = FHours.erase(it);
    } else {
      ++it;
    }
  }
}

void TArchiveHourQueue::StartNext() {
  // Requires a waiting job (HasWaiting); front() on an empty deque is undefined.
  FCurrent = std::move(FHours.front());
  FHours.pop_front();
  FRunning = true;
}

THourDone TArchiveHourQueue::EndRunning() {
  THourDone done = std::move(FCurrent.Done);
  // Reset to an empty job, so Find no longer matches the hour that ended.
  FCurrent = TArchiveHourJob{};
  FRunning = false;
  return done;
}

void TArchiveHourQueue::TakeAll(std::deque<TArchiveHourJob>& out) {
  // swap leaves FHours holding whatever out held before, so out must be empty for the queue to end
  // empty.
  out.swap(FHours);
  if (FRunning) out.push_front(std::move(FCurrent));
  FRunning = false;
}

void AnswerWithdrawnHours(int logger, const std::string& peer, std::deque<TArchiveHourJob>& jobs) {
  for (auto& job : jobs) {
    LogError(logger, "TcpClientThread(" + peer + ").SendArchive: request withdrawn, hour not sent: " + job.File);
    if (job.Done) job.Done(false, "request withdrawn");
  }
}

std::string ArchiveHourAnswer(int logger, bool ok, const std::string& reason) {
  if (ok) return std::string("OK");
  // A hour with no data gets its own answer and is not logged as a failure.
  if (reason == HourHadNoData) return std::string("ERR no archive data");
  const std::string text = "ERR sending archive data failed: " + ReplaceLineBreaks(reason, ' ');
  LogError(logger, "TQV_TcpServer.DoGet: " + text);
  return text;
}

std::string NameFileAs(std::string text, const std::string& file, const std::string& shownAs) {
  if (file.empty()) return text;
  // Resumes after the inserted text, so a shownAs that contains file is not replaced again.
  // Example: text "x /d/a.q y", file "/d/a.q" and shownAs "a.q" give "x a.q y".
  for (size_t at = 0; (at = text.find(file, at)) != std::string::npos; at += shownAs.size())
    text.replace(at, file.size(), shownAs);
  return text;
}

THourDone ArchiveAnswerTo(int logger, std::shared_ptr<TSocket> requester, uint32_t writeMs, std::string file,
                          std::string shownAs) {
  return [logger, requester = std::move(requester), writeMs, file = std::move(file),
          shownAs = std::move(shownAs)](bool ok, const std::string& reason) {
    const std::string text = ArchiveHourAnswer(logger, ok, NameFileAs(reason, file, shownAs));
    Log(logger, "TCP-Server.ServerExecute: response=" + Printable(text));
    (void)requester->WriteAll(LineToBytes(text), writeMs);
    requester->Shutdown();
    requester->Close();
  };
}

TArchivePlaces::TFull TArchivePlaces::TCounts::Take(const std::string& peer) {
  std::lock_guard<std::mutex> lock(Lock);
  // The server limit is checked first, so when both limits are full, Server is reported.
  if (All >= Limit) return TFull::Server;
  auto it = std::find_if(Peers.begin(), Peers.end(), [&](const auto& p) { return p.first == peer; });
  if (it != Peers.end() && it->second >= PerPeer) return TFull::Peer;
  // A peer gets an entry on its first place and loses it in Give when its count falls back to
  // zero.
  if (it == Peers.end()) it = Peers.insert(Peers.end(), {peer, 0});
  ++it->second;
  ++All;
  return TFull::None;
}

void TArchivePlaces::TCounts::Give(const std::string& peer) {
  std::lock_guard<std::mutex> lock(Lock);
  --All;
  const auto it = std::find_if(Peers.begin(), Peers.end(), [&](const auto& p) { return p.first == peer; });
  if (it != Peers.end() && --it->second == 0) Peers.erase(it);
}

std::shared_ptr<TArchivePlaces::TPlace> TArchivePlaces::Reserve(const std::string& peer,
                                                                const std::function<size_t()>& dropWithdrawn,
                                                                TFull* full) {
  TFull refused = FCounts->Take(peer);
  // Retries once, and only when dropWithdrawn reports that it dropped some requests.
  if (refused != TFull::None && dropWithdrawn() != 0) refused = FCounts->Take(peer);
  if (full) *full = refused;
  if (refused != TFull::None) return nullptr;
  // The place shares FCounts, so its release still reaches the counts after this TArchivePlaces is
  // gone.
  return std::make_shared<TPlace>(FCounts, peer);
}

}  // namespace qv
