#pragma once
// One owner type per library handle kind: `Handle<T, release>` frees the handle with `release`.

#include <memory>
#include <string_view>

#include "qor-core/errors.hpp"

namespace qor::core {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};

// `Release` takes the pointer; for libraries whose free function takes `T**`, pass a lambda.
template <class T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to the descriptor, again after short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace qor::core
