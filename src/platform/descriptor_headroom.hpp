#pragma once

namespace zolmar::platform {

// The most descriptors_to_spare checks for.
inline constexpr int MAX_SPARE_DESCRIPTOR_CHECK = 64;

// True when this process can open `count` more file descriptors right now
// (at most MAX_SPARE_DESCRIPTOR_CHECK; they are opened and closed again to
// find out). False as well when the check itself cannot be made.
bool descriptors_to_spare(int count) noexcept;

}  // namespace zolmar::platform
