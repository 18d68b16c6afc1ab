/*
 * Checks that an application's descriptor is an eventfd by reading its /proc/self/fd link, then
 * keeps a close-on-exec duplicate that Signal writes to and the destructor closes.
 */
#include "platform/EventFd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Directory.h"

namespace qv {

namespace {

bool IsEventFd(int fd) {
  std::string target;
  return PlatformReadLink("/proc/self/fd/" + std::to_string(fd), target, nullptr) && target == "anon_inode:[eventfd]";
}

}  // namespace

TEventFdSignal::TEventFdSignal(int fd) {
  if (fd < 0 || !IsEventFd(fd)) {
    FError = "descriptor " + std::to_string(fd) + " is not an eventfd";
    return;
  }
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 0 and marks it close-on-exec, so a
  // program started later does not inherit it.
  FFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (FFd < 0) FError = std::string("dup of the eventfd failed: ") + std::strerror(errno);
}

TEventFdSignal::~TEventFdSignal() {
  if (FFd >= 0) ::close(FFd);
}

void TEventFdSignal::Signal() const noexcept {
  if (FFd < 0) return;
  const eventfd_t one = 1;
  ssize_t n;
  do {
    n = ::write(FFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is at its maximum: the descriptor is readable already.
}

}  // namespace qv
