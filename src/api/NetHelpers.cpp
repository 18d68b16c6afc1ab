/*
 * Finds the local machine's name and IPv4 addresses and turns a host name into IPv4 addresses. The
 * system calls, or the functions injected through TNetTools, are tried first. When they give
 * nothing, RunTool runs ip, ifconfig or nslookup through RunProgram and the routines read the
 * tools' text output. Each public routine clears its error text on entry and reports trouble there
 * instead of throwing; GetLocalHostAndIPs also turns a caught exception into that text.
 */
#include "api/NetHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "core/CommonUtils.h"

namespace qv {

namespace {

// Only ASCII digits count, whatever the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A linear search that keeps the first-seen order; the lists hold a handful of addresses.
void AppendUnique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::string SystemHostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is never handed to gethostname, so the result stays
  // terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  return buf;
}

std::vector<std::string> SystemResolve(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  // AF_INET limits the answers to IPv4. SOCK_STREAM asks for one entry per address instead of one
  // per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An unknown name is no error here: the caller then asks the system tools.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // An entry too short to hold a sockaddr_in is skipped before its bytes are copied.
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin{};
    std::copy_n(reinterpret_cast<const unsigned char*>(p->ai_addr), sizeof sin, reinterpret_cast<unsigned char*>(&sin));
    char text[INET_ADDRSTRLEN] = {};
    // AppendUnique drops an address that a second entry repeats.
    if (::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) != nullptr) AppendUnique(out, text);
  }
  ::freeaddrinfo(res);
  return out;
}

const char* ExceptionClassName(const std::exception& e) {
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "system_error";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "bad_alloc";
  return "exception";
}

enum class TToolRun { Ok, NotFound, Unfinished };

// Runs the first candidate that starts; the output of a tool that had to be killed (time-out,
// endless output) is not trusted and counts as no output.
TToolRun RunTool(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
                 const TProcessOptions& options, std::vector<std::string>& lines) {
  // Cleared first, so a caller sees no lines when no candidate could be started.
  lines.clear();
  for (const auto& path : candidates) {
    TProcessResult r = RunProgram(path, args, options);
    if (!r.Started) continue;
    // A candidate that started but was killed ends the search: later paths are not tried.
    if (!r.Completed()) return TToolRun::Unfinished;
    lines = std::move(r.Lines);
    return TToolRun::Ok;
  }
  return TToolRun::NotFound;
}

}  // namespace

bool IsValidHostName(std::string_view name) {
  // A leading '-' would make a tool read the name as an option. Underscores and any non-ASCII byte
  // are refused as well.
  if (name.empty() || name.size() > 253 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
  });
}

bool GetLocalIPsFromCommand(std::vector<std::string>& list, std::string& error, const TNetTools& tools) {
  std::vector<std::string> lines;
  error.clear();
  switch (RunTool(tools.Ip, {"address"}, tools.Options, lines)) {
    case TToolRun::Ok: break;
    case TToolRun::NotFound: error = "Error: executable ip not found"; break;
    case TToolRun::Unfinished: error = "Error: executable ip did not finish"; break;
  }
  // ifconfig runs only when ip gave no usable run. Its success clears ip's error; otherwise the
  // last error stays and lines are empty.
  if (!error.empty()) {
    switch (RunTool(tools.Ifconfig, {}, tools.Options, lines)) {
      case TToolRun::Ok: error.clear(); break;
      case TToolRun::NotFound: error = "Error: executable ifconfig not found"; break;
      case TToolRun::Unfinished: error = "Error: executable ifconfig did not finish"; break;
    }
  }
  bool found = false;
  for (const auto& raw : lines) {
    std::string line = Trim(raw);
    if (line.rfind("inet ", 0) != 0) continue;  // "inet6 " lines are not IPv4
    size_t p = 5;
    while (p < line.size() && !IsDigit(line[p])) ++p;  // also drops the "addr:" of older tools
    size_t end = line.find_first_of(" /", p);
    std::string addr = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    // Only the exact loopback text is dropped here; any other address must still pass IsValidIPv4.
    if (addr == "127.0.0.1" || !IsValidIPv4(addr)) continue;
    list.push_back(addr);
    found = true;
  }
  return found;
}

std::optional<std::vector<std::string>> GetLocalHostAndIPs(std::string& host, std::string& error,
                                                           const TNetTools& tools) {
  host.clear();
  error.clear();
  try {
    host = tools.LocalHostName ? tools.LocalHostName() : SystemHostName();
    // An empty name gives no list and leaves error empty.
    if (host.empty()) return std::nullopt;
    std::vector<std::string> list = tools.ResolveLocal ? tools.ResolveLocal(host) : SystemResolve(host);
    std::erase_if(list, [](const std::string& a) { return a == "0.0.0.0" || a.rfind("127.", 0) == 0; });
    // The fallback's result is returned even when it is empty, and error may then name the tool
    // that failed.
    if (list.empty()) GetLocalIPsFromCommand(list, error, tools);
    return list;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    std::replace(msg.begin(), msg.end(), '\r', ' ');
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    error = std::string("(") + ExceptionClassName(e) + "): " + msg;
  }
  return std::nullopt;
}

std::vector<std::string> ResolveHostName(const std::string& host, std::string& error, const TNetTools& tools) {
  error.clear();
  std::vector<std::string> result;
  // The name goes to the resolver tool as an argument: nothing else than a host name may
  // pass, above all nothing it would read as an option.
  if (!IsValidHostName(host)) {
    error = "Error: invalid host name " + host;
    return result;
  }
  std::vector<std::string> lines;
  // The whole name is a single argument; the IsValidHostName check above is what keeps it from
  // being read as an option.
  switch (RunTool(tools.Nslookup, {host}, tools.Options, lines)) {
    case TToolRun::Ok: break;
    case TToolRun::NotFound: error = "Error: executable nslookup not found"; return result;
    case TToolRun::Unfinished: error = "Error: executable nslookup did not finish"; return result;
  }
  // The resolver names itself first ("Server:", "Address:"); only the answers after the
  // first "Name:" line belong to the host.
  bool inAnswer = false;
  for (const auto& raw : lines) {
    std::string line = Trim(raw);
    if (line.rfind("Name:", 0) == 0) {
      inAnswer = true;
      continue;
    }
    if (!inAnswer || line.find("Address") == std::string::npos) continue;
    size_t p = 0;
    while (p < line.size() && !IsDigit(line[p])) ++p;
    size_t end = line.find_first_of(" \t#", p);
    std::string addr = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    // Any address containing "127.0.0" is skipped, and repeats are dropped.
    if (!IsValidIPv4(addr) || addr.find("127.0.0") != std::string::npos) continue;
    AppendUnique(result, addr);
  }
  return result;
}

}  // namespace qv
