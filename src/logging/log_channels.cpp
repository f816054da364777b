/*
 * Resolves which outputs receive a line by walking from its channel up through the parents, one
 * dot at a time. Configuration calls fill a map under the exclusive lock, while lookups share the
 * lock and return shared pointers, so an output stays alive for a caller even if it is detached
 * meanwhile. Channels without an entry are simply skipped on the way up.
 */
#include "logging/log_channels.hpp"

#include <algorithm>
#include <mutex>

namespace zolmar {
namespace {

// "a.b.c" -> "a.b" -> "a" -> "" (no parent left).
std::string_view parent_of(std::string_view channel) {
  const auto dot = channel.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : channel.substr(0, dot);
}

}  // namespace

void LogChannels::set_level(const std::string& channel, LogLevel level) {
  std::unique_lock lock(mutex_);
  channels_[channel].level = level;
}

void LogChannels::attach(const std::string& channel, std::shared_ptr<LogOutput> output) {
  std::unique_lock lock(mutex_);
  channels_[channel].outputs.push_back(std::move(output));
}

void LogChannels::detach_all(const std::string& channel) {
  std::unique_lock lock(mutex_);
  // Looks the channel up instead of indexing, so an unknown name adds no entry. The channel's
  // level stays set.
  if (auto it = channels_.find(channel); it != channels_.end())
    it->second.outputs.clear();
}

LogLevel LogChannels::effective_level(std::string_view channel) const {
  std::shared_lock lock(mutex_);
  return effective_level_locked(channel);
}

// The caller must hold `mutex_`. `route` comes here and not to `effective_level`, because a
// shared_mutex must not be locked again by a thread that already holds it.
LogLevel LogChannels::effective_level_locked(std::string_view channel) const {
  for (auto name = channel; !name.empty(); name = parent_of(name)) {
    if (auto it = channels_.find(name); it != channels_.end() && it->second.level) {
      return *it->second.level;
    }
  }
  return LogLevel::warning;
}

std::vector<std::shared_ptr<LogOutput>> LogChannels::route(std::string_view channel,
                                                           LogLevel level) const {
  std::vector<std::shared_ptr<LogOutput>> outputs;
  std::shared_lock lock(mutex_);
  // Only this one level admits the line; the levels of channels further up are not asked. With "a"
  // at error and "a.b" at debug, a debug line on "a.b.c" passes and is offered to the outputs of
  // "a" too, each still applying its own level.
  if (level < effective_level_locked(channel))
    return outputs;
  for (auto name = channel; !name.empty(); name = parent_of(name)) {
    if (auto it = channels_.find(name); it != channels_.end()) {
      for (const auto& output : it->second.outputs) {
        if (level >= output->level())
          outputs.push_back(output);
      }
    }
  }
  return outputs;
}

std::vector<std::shared_ptr<LogOutput>> LogChannels::all_outputs() const {
  std::vector<std::shared_ptr<LogOutput>> outputs;
  std::shared_lock lock(mutex_);
  for (const auto& [name, channel] : channels_) {
    for (const auto& output : channel.outputs) {
      if (std::find(outputs.begin(), outputs.end(), output) == outputs.end())
        outputs.push_back(output);
    }
  }
  return outputs;
}

}  // namespace zolmar
