/*
 * Prefixes messages with a server name held only as a view, so the name's owner must outlive the
 * adapter.
 */
#include "logging/custom_adapter.hpp"

namespace zolmar {

std::string CustomAdapter::process(std::string_view msg) const {
  std::string text;
  text.reserve(server_name_.size() + 3 + msg.size());
  text += server_name_;
  text += " - ";
  text += msg;
  return text;
}

}  // namespace zolmar
