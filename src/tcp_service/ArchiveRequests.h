// The archive requests of the TCP report server: a GETDATA's hour as a job queued to its
// archive client's sender, the queue of those jobs, a request's place among those of all
// clients, and the answer a job ends with.
//
// Locks. A client's hour queue belongs to its sender and is used only under the sender's lock;
// a job's Done and Abandoned are called with no lock held. The places have a leaf lock of their
// own: a request takes one on its management connection's thread, the sender gives it back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/SysHelpers.h"
#include "platform/Socket.h"

namespace qv {

// The reason a GETDATA hour ends with when it had nothing to send: answered as a missing file.
inline constexpr std::string_view HourHadNoData = "no archive data";

// The end of a GETDATA hour, called once with no lock held: the hour's blocks were written
// (ok) or not all of them (reason). HourHadNoData as the reason: the file held no record at or
// after the start, nothing was sent.
using THourDone = std::function<void(bool ok, const std::string& reason)>;
// True when the requester of an hour has gone before the hour began: it is not sent.
using THourAbandoned = std::function<bool()>;

// One GETDATA hour for a client's sender.
struct TArchiveHourJob {
  std::string File;
  TDateTime Start = 0;
  THourDone Done;
  THourAbandoned Abandoned;
};

// The hours of one archive client: waiting, and the one being written. Under the sender's lock.
class TArchiveHourQueue {
 public:
  // Waiting or running.
  size_t Held() const { return FHours.size() + (FRunning ? 1u : 0u); }
  bool HasWaiting() const { return !FHours.empty(); }
  // The job of the same hour (same file and start), running or waiting; null when none.
  TArchiveHourJob* Find(const std::string& file, TDateTime start);
  void Add(TArchiveHourJob job) { FHours.push_back(std::move(job)); }
  // Moves the waiting jobs whose requester has gone to `out`.
  void TakeWithdrawn(std::deque<TArchiveHourJob>& out);
  // The first waiting job becomes the running one (File and Start fixed meanwhile).
  void StartNext();
  const TArchiveHourJob& Running() const { return FCurrent; }
  // The running job has ended: its Done, to be called with no lock held.
  THourDone EndRunning();
  // Every job left, the running one first (an exception may have cut it off).
  void TakeAll(std::deque<TArchiveHourJob>& out);

 private:
  std::deque<TArchiveHourJob> FHours;
  TArchiveHourJob FCurrent;
  bool FRunning = false;
};

// Answers the jobs whose requester has gone: "request withdrawn".
void AnswerWithdrawnHours(int logger, const std::string& peer, std::deque<TArchiveHourJob>& jobs);

// The answer line of a GETDATA hour that ended.
std::string ArchiveHourAnswer(int logger, bool ok, const std::string& reason);
// Writes the answer of an ended hour to the request's connection and closes it. The hour's
// file is named in it as `shownAs` (its name inside the store): the server's own paths are
// nobody else's business.
THourDone ArchiveAnswerTo(int logger, std::shared_ptr<TSocket> requester, uint32_t writeMs, std::string file,
                          std::string shownAs);
// text with every `file` in it replaced by `shownAs`.
std::string NameFileAs(std::string text, const std::string& file, const std::string& shownAs);

// The GETDATA places of all clients together, of which one peer address may hold only a share.
class TArchivePlaces {
 public:
  class TPlace;
  TArchivePlaces(size_t limit, size_t perPeer) : FCounts(std::make_shared<TCounts>(limit, perPeer)) {}
  // Which limit refused a place.
  enum class TFull { None, Server, Peer };
  // A place for one more GETDATA of peer; null when none is free (*full: the limit that
  // refused). When all are taken, dropWithdrawn drops the requests whose receivers gave up
  // (they hold their places until their hour's turn) and tells how many went.
  std::shared_ptr<TPlace> Reserve(const std::string& peer, const std::function<size_t()>& dropWithdrawn,
                                  TFull* full = nullptr);

 private:
  // Shared with the places, which may outlive the server's request handling.
  struct TCounts {
    TCounts(size_t limit, size_t perPeer) : Limit(limit), PerPeer(perPeer) {}
    TFull Take(const std::string& peer);
    void Give(const std::string& peer);
    const size_t Limit;
    const size_t PerPeer;
    std::mutex Lock;
    size_t All = 0;                           // under Lock
    std::vector<std::pair<std::string, size_t>> Peers;  // under Lock: held places by address
  };
  const std::shared_ptr<TCounts> FCounts;

 public:
  // A GETDATA's place: given back once its answer is written, or when the request is dropped
  // unanswered (its job freed on whatever path), never twice.
  class TPlace {
   public:
    TPlace(std::shared_ptr<TCounts> counts, std::string peer) : FCounts(std::move(counts)), FPeer(std::move(peer)) {}
    ~TPlace() { Release(); }
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;
    void Release() {
      if (!FReleased.exchange(true)) FCounts->Give(FPeer);
    }

   private:
    const std::shared_ptr<TCounts> FCounts;
    const std::string FPeer;
    std::atomic<bool> FReleased{false};
  };
};

}  // namespace qv
