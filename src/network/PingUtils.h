// Whether a network instrument answers: one ping by the system's ping program, and where no
// ping program can decide, a TCP connect to the instrument's command port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace qv {

struct TPingTools {
  // Candidate absolute paths of the ping program; the first executable one is run.
  std::vector<std::string> Ping{"/usr/bin/ping", "/bin/ping", "/usr/sbin/ping", "/sbin/ping"};
  // Port tried when the ping program cannot decide (the instruments' command port).
  uint16_t FallbackPort = 1024;
};

// The "-W" seconds for a time-out: to the nearest second, ties to even, at least 1.
uint32_t PingSeconds(uint32_t timeoutMs);

// One ping of host (an IPv4 address text) within timeoutMs. True when the ping program ended
// with status 0 and printed a non-empty second line, which becomes reply. Status 1 (no
// answer) is false. When the program is missing, is killed or ends with another status, a
// TCP connect to FallbackPort within the same time decides: accepted or refused means the
// host is there (reply says which); a time-out or an unreachable network means it is not.
// Texts that are not IPv4 addresses are refused without running anything.
bool Ping(const std::string& host, uint32_t timeoutMs, std::string& reply, const TPingTools& tools = TPingTools());

}  // namespace qv
