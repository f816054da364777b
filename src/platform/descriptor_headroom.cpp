#include "platform/descriptor_headroom.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace zolmar::platform {

bool descriptors_to_spare(int count) noexcept {
  count = std::min(count, MAX_SPARE_DESCRIPTOR_CHECK);
  if (count <= 0)
    return true;
  // Held all at once: descriptors freed one by one while others are taken do
  // not make a process at its limit look healthy.
  std::array<int, MAX_SPARE_DESCRIPTOR_CHECK> opened{};
  int held = 0;
  opened[0] = ::eventfd(0, EFD_CLOEXEC);
  if (opened[0] >= 0) {
    for (held = 1; held < count; ++held) {
      opened[held] = ::fcntl(opened[0], F_DUPFD_CLOEXEC, 0);
      if (opened[held] < 0)
        break;
    }
  }
  for (int i = 0; i < held; ++i)
    ::close(opened[i]);
  return held == count;
}

}  // namespace zolmar::platform
