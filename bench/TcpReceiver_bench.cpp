// The TCP receiver's line throughput: 24-channel report lines sent on a data connection over
// loopback and handed to the receiver's callback, against a plain socket reader that only
// counts the line ends of the same bytes in the same run (the physical limit). The sender is a
// server stand-in on a thread of this process: it answers CONNECT, opens the data connection,
// sends the authentication line and then all lines in large writes.
// A short run (QV_BENCH_IDLE_SECONDS=1, as the test script's smoke run sets) sends a tenth.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "IdleMeasure.h"
#include "rigs/TcpReceiverRig.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "tcp_service/TcpProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv;

using qv::bench::ShortRun;

int LineCount() { return ShortRun() ? 10000 : 100000; }

// A 24-channel report line as the conversion writes it (~650 characters).
std::string ReportLine(int n) {
  std::string line = "0900";
  for (int c = 0; c < 24; ++c) {
    std::string v = std::to_string(1000 + n) + "." + std::to_string(100000 + c);
    line += ";" + std::string(26 - v.size(), ' ') + v;
  }
  return line;
}

const std::string& Lines() {
  static const std::string* bytes = [] {
    auto* s = new std::string;
    for (int i = 0; i < LineCount(); ++i) *s += ReportLine(i) + "\r\n";
    return s;
  }();
  return *bytes;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Seconds for the plain reader to count every line end.
double PlainSeconds() {
  rig::TRigDataListener listener;
  const auto start = Clock::now();
  std::thread sender([&] {
    const int fd = rig::ConnectTcp("127.0.0.1", listener.Port());
    SendAll(fd, Lines());
    ::close(fd);
  });
  rig::TRigStream stream;
  int64_t ends = 0;
  if (listener.Accept(stream)) {
    char b[65536];
    for (;;) {
      const ssize_t n = ::recv(stream.Fd(), b, sizeof b, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) ends += b[i] == '\n';
    }
  }
  sender.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return ends == LineCount() ? s : -1;
}

// Seconds from CONNECT to the last line in the receiver's callback.
double ReceiverSeconds() {
  uint16_t port = 0;
  const int listen = rig::BindTcp("127.0.0.1", 0, &port);
  ::listen(listen, 4);
  std::thread server([&] {
    // CONNECT: data connection, authentication line, "OK", the lines; DISCONN: "OK", close.
    int data = -1;
    for (int request = 0; request < 2; ++request) {
      rig::TRigStream management;
      if (!rig::WaitReadable(listen, rig::RigNowMs() + 60000)) break;
      management.Reset(::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC));
      std::string line;
      if (!management.ReadLine(line)) break;
      if (line.starts_with("CONNECT ")) {
        const size_t colon = line.find(':');
        data = rig::ConnectTcp("127.0.0.1", static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
        SendAll(data, std::string(TcpAuthLine) + "\r\n");
        SendAll(management.Fd(), "OK\r\n");
        SendAll(data, Lines());
      } else {
        SendAll(management.Fd(), "OK\r\n");
        break;
      }
    }
    if (data >= 0) ::close(data);
  });
  std::mutex lock;
  std::condition_variable done;
  std::atomic<int64_t> count{0};
  const int64_t expected = LineCount();
  TQV_TcpReceiver receiver(-1, "127.0.0.1", port, [&](const std::string* line) {
    if (line && count.fetch_add(1) + 1 == expected) {
      std::lock_guard<std::mutex> guard(lock);
      done.notify_all();
    }
  });
  const auto start = Clock::now();
  double s = -1;
  if (receiver.Open("", false, "", false, "")) {
    std::unique_lock<std::mutex> guard(lock);
    if (done.wait_for(guard, std::chrono::seconds(60), [&] { return count.load() >= expected; }))
      s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  receiver.ClosePort();
  server.join();
  ::close(listen);
  return s;
}

// Lines per second through the receiver, the plain reader's figure and their ratio.
void BM_ReceiverLines(benchmark::State& state) {
  Lines();
  double receiver = 0, plain = 0;
  for (auto _ : state) {
    const double r = ReceiverSeconds();
    const double p = PlainSeconds();
    if (r <= 0 || p <= 0) {
      state.SkipWithError("lines lost");
      return;
    }
    receiver += r;
    plain += p;
  }
  const double lines = static_cast<double>(LineCount()) * static_cast<double>(state.iterations());
  state.counters["receiver_lines_per_s"] = lines / receiver;
  state.counters["plain_lines_per_s"] = lines / plain;
  state.counters["receiver_to_plain"] = plain / receiver;
}
BENCHMARK(BM_ReceiverLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
