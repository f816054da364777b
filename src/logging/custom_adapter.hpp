#pragma once

#include <string>
#include <string_view>

namespace zolmar {

// Binds log lines to one server: puts the server name and " - " in front of
// every message text, keyed or flat, just before the line is formatted.
class CustomAdapter {
 public:
  explicit CustomAdapter(std::string_view server_name) : server_name_(server_name) {}

  std::string process(std::string_view msg) const;

 private:
  std::string_view server_name_;
};

}  // namespace zolmar
