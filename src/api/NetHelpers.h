// The local machine's name and IPv4 addresses, and the resolution of a host name, for
// telling a LAN instrument where to send its data and for "HOST:/" connection strings.
// All run on the calling thread; the system tools they fall back on are run with a time-out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace qv {

// Where the routines look for the system tools and how they ask the local resolver.
// The defaults are the fixed system locations; tests point them elsewhere.
struct TNetTools {
  // Candidate absolute paths per tool; the first executable one is run.
  std::vector<std::string> Ip{"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  std::vector<std::string> Ifconfig{"/sbin/ifconfig", "/usr/sbin/ifconfig"};
  std::vector<std::string> Nslookup{"/usr/bin/nslookup", "/bin/nslookup", "/usr/sbin/nslookup"};
  TProcessOptions Options{.TimeoutMs = 5000, .MaxOutputBytes = 256 * 1024};
  // The local host name; empty means none. Default: the system's host name.
  std::function<std::string()> LocalHostName;
  // IPv4 address texts of a name through the system resolver. Default: getaddrinfo.
  std::function<std::vector<std::string>(const std::string&)> ResolveLocal;
};

// Host name := the local name; the result lists its IPv4 addresses other than loopback and
// 0.0.0.0, from the system tools when the resolver gives none. No list when the host name is
// empty or the lookup failed (error says why).
std::optional<std::vector<std::string>> GetLocalHostAndIPs(std::string& host, std::string& error,
                                                           const TNetTools& tools = TNetTools());

// Appends the addresses that "ip address" (or, failing that, ifconfig) prints; true when
// it appended one. error is set when no tool could be run to its end.
bool GetLocalIPsFromCommand(std::vector<std::string>& list, std::string& error,
                            const TNetTools& tools = TNetTools());

// The IPv4 addresses that nslookup gives for host (the resolver's own address excluded).
// Empty with error set when the name is not a host name or the tool cannot be run.
std::vector<std::string> ResolveHostName(const std::string& host, std::string& error,
                                         const TNetTools& tools = TNetTools());

// Letters, digits, '-' and '.', not empty, not beginning with '-', at most 253 characters.
bool IsValidHostName(std::string_view name);

}  // namespace qv
