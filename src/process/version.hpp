#pragma once

#include <string_view>

namespace zolmar {

// The proxy's version: shown in debug log lines and sent to the service.
inline constexpr std::string_view _version = "2.5.0";

}  // namespace zolmar
