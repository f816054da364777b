#include "logging/logger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "logging/custom_adapter.hpp"
#include "logging/log_channels.hpp"
#include "logging/log_flood_limiter.hpp"
#include "logging/log_formatter.hpp"
#include "logging/log_messages.hpp"
#include "logging/log_output.hpp"
#include "logging/midnight_rotating_file.hpp"
#include "logging/stack_trace.hpp"
#include "platform/text/escape.hpp"

namespace zolmar {
namespace {

// Process-wide logging state. `initiated` and the catalogue change only
// during start-up, but the lock keeps tests and late set-ups sound too.
struct LoggingState {
  std::atomic<bool> initiated{false};
  mutable std::shared_mutex mutex;  // guards catalogue and environment
  // The built-in one until a set-up brings another: a keyed line written
  // before set-up still reads as it will in the log.
  std::shared_ptr<const LogCatalogue> catalogue = std::make_shared<LogCatalogue>(log_messages());
  LogEnvironment environment;
  LogChannels channels;
  std::mutex limiter_mutex;  // guards limiter
  LogFloodLimiter limiter;
};

// Never destroyed: threads may still log while static objects are torn down.
LoggingState& state() {
  static LoggingState* const instance = new LoggingState();
  return *instance;
}

std::chrono::system_clock::time_point now(const LoggingState& s) {
  std::shared_lock lock(s.mutex);
  return s.environment.clock ? s.environment.clock() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point monotonic_now(const LoggingState& s) {
  std::shared_lock lock(s.mutex);
  return s.environment.monotonic_clock ? s.environment.monotonic_clock()
                                       : std::chrono::steady_clock::now();
}

// The parent of the directory holding the running program.
std::filesystem::path default_installation_dir() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::filesystem::current_path().parent_path();
  return program.parent_path().parent_path();
}

// The catalogue text at `key`, or nullptr when the path does not end at a
// non-empty text.
const std::string* find_text(const LogCatalogue& catalogue, std::string_view key) {
  const LogCatalogue* node = &catalogue;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    const std::string part(
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (!node->is_object())
      return nullptr;
    const auto it = node->find(part);
    if (it == node->end())
      return nullptr;
    node = &*it;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  const auto* text = node->get_ptr<const std::string*>();
  return (text == nullptr || text->empty()) ? nullptr : text;
}

// Every "{name}" of the catalogue text becomes its value, in one pass over
// the text: values are never searched for placeholders, so a user name typed
// as "{email}" stays as typed. The first value of a name counts.
std::string fill_in(const std::string& text, LogArgs args) {
  const auto value_of = [&](std::string_view name) -> const std::string* {
    for (const auto& arg : args) {
      if (arg.name == name)
        return &arg.value;
    }
    return nullptr;
  };
  std::string filled;
  filled.reserve(text.size());
  std::size_t from = 0;
  for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', from)) {
    const auto close = text.find('}', open + 1);
    if (close == std::string::npos)
      break;
    filled.append(text, from, open - from);
    if (const std::string* value =
            value_of(std::string_view(text).substr(open + 1, close - open - 1))) {
      filled += *value;
      from = close + 1;
    } else {
      filled += '{';
      from = open + 1;
    }
  }
  filled.append(text, from);
  return filled;
}

// "zolmar.tid" -> "Zolmar: "; a top-level key has no prefix.
std::string group_prefix(std::string_view key) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos)
    return {};
  std::string prefix(key.substr(0, dot));
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    prefix[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  prefix += ": ";
  return prefix;
}

}  // namespace

Logger::Logger(std::string name, std::string server_name)
    : name_(std::move(name)), server_name_(std::move(server_name)) {}

void Logger::write(LogLevel level, std::string_view msg, std::string_view trace) const {
  write_text(level, platform::text::one_line(msg), trace);
}

void Logger::write_text(LogLevel level, std::string_view msg, std::string_view trace) const {
  auto& s = state();
  std::vector<std::shared_ptr<LogOutput>> outputs;
  if (s.initiated.load()) {
    outputs = s.channels.route(name_, level);
  } else {
    // Before set-up (or after shutdown) the line is not lost, and the caller
    // is not failed for it: standard error gets it in the plain layout.
    StandardErrorOutput::Sink sink;
    {
      std::shared_lock lock(s.mutex);
      sink = s.environment.standard_error;
    }
    outputs.push_back(
        std::make_shared<StandardErrorOutput>(LogLevel::debug, LogFormatter(false, {}), sink));
  }
  if (outputs.empty())
    return;
  std::string text =
      server_name_.empty() ? std::string(msg) : CustomAdapter(server_name_).process(msg);
  if (!trace.empty()) {
    text += '\n';
    text += trace;
  }
  const LogRecord record{now(s), level, name_, text};
  for (const auto& output : outputs)
    output->handle(record);
}

std::string Logger::get_msg(std::string_view key, LogArgs args) const {
  std::shared_ptr<const LogCatalogue> catalogue;
  {
    std::shared_lock lock(state().mutex);
    catalogue = state().catalogue;
  }
  const std::string* text = find_text(*catalogue, key);
  if (text == nullptr) {
    error_flat("There is no log message provided for key: " + std::string(key));
    return {};
  }
  return group_prefix(key) + fill_in(*text, args);
}

void Logger::debug(std::string_view key, LogArgs args) const {
  write(LogLevel::debug, get_msg(key, args));
}
void Logger::info(std::string_view key, LogArgs args) const {
  write(LogLevel::info, get_msg(key, args));
}
void Logger::warning(std::string_view key, LogArgs args) const {
  write(LogLevel::warning, get_msg(key, args));
}
void Logger::error(std::string_view key, LogArgs args) const {
  error_flat(get_msg(key, args));
}

void Logger::debug_flat(std::string_view msg) const {
  write(LogLevel::debug, msg);
}
void Logger::info_flat(std::string_view msg) const {
  write(LogLevel::info, msg);
}
void Logger::warning_flat(std::string_view msg) const {
  write(LogLevel::warning, msg);
}
void Logger::error_flat(std::string_view msg) const {
  if (stack_trace_enabled()) {
    write(LogLevel::error, msg, capture_stack_trace());
  } else {
    write(LogLevel::error, msg);
  }
}

void Logger::write_at(LogLevel level, std::string_view msg) const {
  if (level == LogLevel::error) {
    error_flat(msg);
  } else {
    write(level, msg);
  }
}

void Logger::write_summary(const std::string& channel, const std::string& server_name,
                           LogLevel level, std::string_view text) {
  Logger(channel, server_name).write(level, text);
}

bool Logger::admit_limited(LogLevel level, std::string_view source, std::string_view key) const {
  auto& s = state();
  if (!s.initiated.load())
    return true;  // nothing to limit yet: the line goes to standard error
  if (s.channels.route(name_, level).empty())
    return false;
  const auto at = monotonic_now(s);
  LogFloodLimiter::Decision decision;
  {
    std::lock_guard lock(s.limiter_mutex);
    decision = s.limiter.admit({name_, server_name_, level}, key, source, at);
  }
  for (const auto& summary : decision.summaries)
    write_summary(summary.origin.channel, summary.origin.server_name, summary.origin.level,
                  summary.text());
  return decision.write;
}

void Logger::limited(LogLevel level, std::string_view source, std::string_view key,
                     LogArgs args) const {
  // The message is only resolved for lines that are written: a flood costs
  // a count, not a formatted line.
  if (admit_limited(level, source, key))
    write_at(level, get_msg(key, args));
}

void Logger::limited_flat(LogLevel level, std::string_view source, std::string_view key,
                          std::string_view msg) const {
  if (admit_limited(level, source, key))
    write_at(level, msg);
}

namespace {

// The summaries `take` hands out of the limiter, written as their lines were.
template <typename Take>
void write_summaries(LoggingState& s, Take take,
                     void (*write)(const std::string&, const std::string&, LogLevel,
                                   std::string_view)) {
  std::vector<LogFloodLimiter::Summary> due;
  {
    std::lock_guard lock(s.limiter_mutex);
    due = take(s.limiter);
  }
  for (const auto& summary : due) {
    try {
      write(summary.origin.channel, summary.origin.server_name, summary.origin.level,
            summary.text());
    } catch (...) {
      // Logging was shut down meanwhile: there is nowhere to write to.
    }
  }
}

}  // namespace

void Logger::flush_suppressed() {
  auto& s = state();
  const auto at = monotonic_now(s);
  write_summaries(
      s, [at](LogFloodLimiter& limiter) { return limiter.take_ended(at); }, &write_summary);
}

void Logger::flush_all_suppressed() {
  write_summaries(
      state(), [](LogFloodLimiter& limiter) { return limiter.take_all(); }, &write_summary);
}

std::uint64_t suppressed_log_lines() {
  auto& s = state();
  std::lock_guard lock(s.limiter_mutex);
  return s.limiter.suppressed_total();
}

void Logger::reopen_files() {
  for (const auto& output : state().channels.all_outputs())
    output->reopen();
}

void Logger::shutdown() const {
  auto& s = state();
  flush_all_suppressed();
  s.channels.detach_all(name_);
  {
    // Lines after this go to standard error, read as before any set-up.
    std::unique_lock lock(s.mutex);
    s.catalogue = std::make_shared<const LogCatalogue>(log_messages());
  }
  s.initiated.store(false);
}

void Logger::init(const std::string& logger_name, const std::string& file_name, int backup_count,
                  bool debug, const std::string& version, const LogCatalogue& log_messages_dict) {
  auto& s = state();
  if (s.initiated.exchange(true))
    throw std::runtime_error("Logger already initiated!");

  LogEnvironment environment;
  {
    std::unique_lock lock(s.mutex);
    if (!log_messages_dict.empty()) {
      s.catalogue = std::make_shared<const LogCatalogue>(log_messages_dict);
    }
    environment = s.environment;
  }

  const LogLevel level = debug ? LogLevel::debug : LogLevel::info;
  const LogFormatter formatter(debug, version);
  s.channels.set_level(logger_name, level);
  s.channels.attach(logger_name, std::make_shared<StandardErrorOutput>(level, formatter,
                                                                       environment.standard_error));
  if (file_name.empty())
    return;

  const std::filesystem::path installation_dir = environment.installation_dir.empty()
                                                     ? default_installation_dir()
                                                     : environment.installation_dir;
  const std::filesystem::path logs_dir = installation_dir / "logs";
  // Lines name users, clients and addresses: the directory is for the
  // daemon's user and group only.
  if (::mkdir(logs_dir.c_str(), 0750) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("Cannot create the log directory", logs_dir,
                                            std::error_code(errno, std::generic_category()));
  }
  const auto started = environment.clock ? environment.clock() : std::chrono::system_clock::now();
  s.channels.attach(
      logger_name, std::make_shared<MidnightRotatingFile>(
                       logs_dir / file_name, std::max(backup_count, 0), level, formatter, started));
}

void Logger::tmp_logger_init(const std::string& logger_name, const std::string& file_name,
                             const std::string& version) {
  init(logger_name, file_name, 0, true, version);
}

void Logger::init_to_sink(const std::string& logger_name, LogLevel level,
                          std::function<void(LogLevel, std::string_view)> sink) {
  auto& s = state();
  if (s.initiated.exchange(true))
    throw std::runtime_error("Logger already initiated!");
  {
    std::unique_lock lock(s.mutex);
    s.catalogue = std::make_shared<const LogCatalogue>(log_messages());
  }
  s.channels.set_level(logger_name, level);
  s.channels.attach(logger_name, std::make_shared<LineSinkOutput>(level, std::move(sink)));
}

void Logger::set_environment(LogEnvironment environment) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.environment = std::move(environment);
}

void Logger::set_channel_level(const std::string& channel, LogLevel level) {
  state().channels.set_level(channel, level);
}

bool Logger::writes_debug() const {
  auto& s = state();
  return !s.initiated.load() || !s.channels.route(name_, LogLevel::debug).empty();
}

void Logger::debug_block(std::string_view msg, std::string_view block) const {
  write(LogLevel::debug, msg, block);
}

}  // namespace zolmar
