#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform {

// "host:port", with an IPv6 address in brackets: the form of a Host header,
// of a CONNECT target and of every address text in the log. The port is
// shown as given, so that a line can name a configured one that is out of
// range.
std::string authority_text(std::string_view host, std::int64_t port);

}  // namespace zolmar::platform
