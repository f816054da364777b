#pragma once

// Fills this process's descriptor table, so that the next socket(), eventfd()
// or pipe() fails with EMFILE, for as long as the object lives. The soft
// limit is lowered first (to keep the filling small), and both the limit and
// the table are restored on destruction. Every thread of the process is
// affected: keep the scope to the one call under test.
//
// Under UBSan, a type check met for the first time in the process needs a
// pipe, and reports a bad object when it gets none: run the same call once
// with descriptors to spare first, so the scope meets no new check.
//
//   {
//     zolmar::testing::DescriptorExhaustion exhausted;
//     ... the call that must fail for want of descriptors ...
//   }

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zolmar::testing {

class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(rlim_t soft_limit = 256) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
      throw std::runtime_error("DescriptorExhaustion: getrlimit failed");
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, soft_limit);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
      throw std::runtime_error("DescriptorExhaustion: setrlimit failed");
    held_.reserve(lowered.rlim_cur);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        break;
      }
      held_.push_back(fd);
    }
  }

  ~DescriptorExhaustion() {
    for (int fd : held_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // The error that stopped the filling: EMFILE when the table is full.
  int error() const { return error_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int error_ = 0;
};

}  // namespace zolmar::testing
