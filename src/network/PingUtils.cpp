#include "network/PingUtils.h"

#include <cerrno>

#include "core/CommonUtils.h"
#include "platform/Socket.h"

namespace qv {

uint32_t PingSeconds(uint32_t timeoutMs) {
  uint32_t seconds = timeoutMs / 1000;
  const uint32_t rest = timeoutMs % 1000;
  if (rest > 500 || (rest == 500 && (seconds % 2) == 1)) ++seconds;
  return seconds == 0 ? 1 : seconds;
}

namespace {

// Reachable when the host's TCP stack answers at all, with an accept or a refusal.
bool TcpProbe(const std::string& host, uint32_t timeoutMs, uint16_t port, std::string& reply) {
  TSocket socket;
  if (socket.Connect(host, port, timeoutMs)) {
    reply = "TCP connect to " + host + ":" + std::to_string(port) + " accepted";
    return true;
  }
  if (socket.LastErrno() == ECONNREFUSED) {
    reply = "TCP connect to " + host + ":" + std::to_string(port) + " refused, host reachable";
    return true;
  }
  return false;
}

}  // namespace

bool Ping(const std::string& host, uint32_t timeoutMs, std::string& reply, const TPingTools& tools) {
  reply.clear();
  if (!IsValidIPv4(host)) return false;
  const std::string ip = Trim(host);
  const uint32_t seconds = PingSeconds(timeoutMs);
  for (const std::string& path : tools.Ping) {
    if (!IsExecutableFile(path)) continue;
    TProcessOptions options;
    options.TimeoutMs = seconds * 1000 + 2000;
    options.MaxOutputBytes = 64 * 1024;
    // The program's own argument split: "-c 1 -W <s> <host>" as five words, no shell.
    const TProcessResult r = RunProgram(path, {"-c", "1", "-W", std::to_string(seconds), ip}, options);
    if (r.Completed() && r.Exited && r.ExitCode == 0) {
      if (r.Lines.size() >= 2 && !r.Lines[1].empty()) {
        reply = r.Lines[1];
        return true;
      }
      return false;
    }
    if (r.Completed() && r.Exited && r.ExitCode == 1) return false;  // ran, and no answer came
    break;  // could not decide: started badly, killed, or another status
  }
  return TcpProbe(ip, timeoutMs, tools.FallbackPort, reply);
}

}  // namespace qv
