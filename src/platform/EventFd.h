// The library's side of an eventfd that an application created: a duplicate of its descriptor
// that the library signals, so that closing the application's own descriptor never makes the
// library write into whatever file later gets that number.
#pragma once

#include <string>

namespace qv {

class TEventFdSignal {
 public:
  // Duplicates fd when it is an eventfd; otherwise Valid() is false and Error() says why.
  explicit TEventFdSignal(int fd);
  ~TEventFdSignal();
  TEventFdSignal(const TEventFdSignal&) = delete;
  TEventFdSignal& operator=(const TEventFdSignal&) = delete;

  bool Valid() const { return FFd >= 0; }
  const std::string& Error() const { return FError; }
  // Adds 1 to the counter: the descriptor becomes readable for the application.
  void Signal() const noexcept;

 private:
  int FFd = -1;
  std::string FError;
};

}  // namespace qv
