#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_output.hpp"

namespace zolmar {

// The registry of channels. Channel names are dot-separated paths
// ("zolmar.src.radius_server" is below "zolmar.src" and "zolmar"). A line is
// admitted by the level of its channel or, when that has none, of its nearest
// ancestor with one (warning when none has), and is then handed to the
// outputs of the channel and of every ancestor.
class LogChannels {
 public:
  void set_level(const std::string& channel, LogLevel level);
  void attach(const std::string& channel, std::shared_ptr<LogOutput> output);
  // Removes every output of `channel` itself (not of its descendants).
  void detach_all(const std::string& channel);

  LogLevel effective_level(std::string_view channel) const;

  // The outputs that get a line of `level` logged on `channel`; empty when the
  // channel's effective level refuses it.
  std::vector<std::shared_ptr<LogOutput>> route(std::string_view channel, LogLevel level) const;

  // Every attached output, once each.
  std::vector<std::shared_ptr<LogOutput>> all_outputs() const;

 private:
  struct Channel {
    std::optional<LogLevel> level;
    std::vector<std::shared_ptr<LogOutput>> outputs;
  };

  LogLevel effective_level_locked(std::string_view channel) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, Channel, std::less<>> channels_;
};

}  // namespace zolmar
