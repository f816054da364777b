#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zolmar {

// One named value of a keyed log call: numbers in decimal, errors by their
// message text, texts unchanged.
struct LogArg {
  LogArg(std::string arg_name, std::string_view text) : name(std::move(arg_name)), value(text) {}
  LogArg(std::string arg_name, const std::string& text) : name(std::move(arg_name)), value(text) {}
  LogArg(std::string arg_name, const char* text) : name(std::move(arg_name)), value(text) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogArg(std::string arg_name, T number)
      : name(std::move(arg_name)), value(std::to_string(number)) {}
  LogArg(std::string arg_name, const std::exception& error)
      : name(std::move(arg_name)), value(error.what()) {}

  std::string name;
  std::string value;
};

using LogArgs = std::initializer_list<LogArg>;

// The message catalogue: a two-level JSON object of texts (see log_messages.hpp).
using LogCatalogue = nlohmann::ordered_json;

// Severity of a line; a channel or output writes lines at or above its level.
enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// What set-up and the outputs take from the world around them. Every member
// left empty keeps its default: the installation directory is the parent of
// the program directory (found through /proc/self/exe), the clocks are the
// system and steady clocks and standard error is file descriptor 2. Tests
// replace them.
struct LogEnvironment {
  std::filesystem::path installation_dir;
  std::function<std::chrono::system_clock::time_point()> clock;
  // Receives each whole line, final newline included.
  std::function<void(std::string_view line)> standard_error;
  // Times the windows of the limited lines: a step of the wall clock must
  // neither stall nor end them.
  // (Default-initialised so that set-ups naming the first three stay valid.)
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = {};
};

// Logging facade. Holds one channel name ("zolmar.src.radius_server") and an
// optional server name that prefixes every message ("Server 1 ... - ").
// Constructing a Logger does nothing else and may happen before set-up.
// Every method may be called from any thread; each line is written whole.
// Writing a line never throws: one written before set-up (or after
// shutdown) goes to standard error as it would after set-up without a file,
// keyed lines with the built-in catalogue.
class Logger {
 public:
  explicit Logger(std::string name, std::string server_name = {});

  // Keyed calls: resolve the catalogue key ("ldap.userNotFound"), fill in the
  // named values, write at the method's level.
  void debug(std::string_view key, LogArgs args = {}) const;
  void info(std::string_view key, LogArgs args = {}) const;
  void warning(std::string_view key, LogArgs args = {}) const;
  void error(std::string_view key, LogArgs args = {}) const;

  // Literal texts, written unchanged. error_flat appends the stack trace of
  // the failure being handled when STACK_TRACE is "true" (any case).
  void debug_flat(std::string_view msg) const;
  void info_flat(std::string_view msg) const;
  void warning_flat(std::string_view msg) const;
  void error_flat(std::string_view msg) const;

  // Keyed calls for lines that outside input causes (invalid packets, unknown
  // States, reached limits): at most 10 lines per key and `source` (the
  // sender's address) and at most 100 per key from all senders in 10 seconds,
  // for this logger's channel, server and level; the rest are counted and
  // reported in one line when the window ends (flush_suppressed and
  // LogFloodLimiter). A line the level filters out costs nothing, uncounted.
  void limited(LogLevel level, std::string_view source, std::string_view key,
               LogArgs args = {}) const;
  // The same for a literal text; `key` names the kind of line.
  void limited_flat(LogLevel level, std::string_view source, std::string_view key,
                    std::string_view msg) const;

  // Writes the line for each source whose suppressed lines' window has
  // ended. Start-up calls it every second. Never throws.
  static void flush_suppressed();
  // Writes the line for every count held, whether its window has ended or
  // not, and forgets them all: for the end of logging, and for tests that
  // start afresh. Never throws.
  static void flush_all_suppressed();

  // Closes and opens again every log file, creating it when it was moved
  // away (log rotation tools send SIGHUP after moving it).
  static void reopen_files();

  // Whether a debug line of this channel would be written now (before set-up
  // it says yes: the line then goes to standard error as any line does).
  // Text that costs more to build than to skip, such as a packet dump, asks
  // first.
  bool writes_debug() const;
  // A debug line laid out over several lines: `msg` kept on one line, then
  // `block` below it as it is; whoever built the block escaped the outside
  // text in it.
  void debug_block(std::string_view msg, std::string_view block) const;

  // Writes the counts of lines still held back by `limited`, detaches every
  // output of this logger's channel and ends the set-up; the built-in
  // catalogue is back, as before any set-up.
  void shutdown() const;

  const std::string& name() const { return name_; }
  const std::string& server_name() const { return server_name_; }

  // One-time set-up of the top channel `logger_name`: standard error and,
  // when file_name is not empty, logs/<file_name> under the installation
  // directory, rotated at midnight UTC keeping backup_count old files.
  static void init(const std::string& logger_name, const std::string& file_name, int backup_count,
                   bool debug, const std::string& version,
                   const LogCatalogue& log_messages_dict = LogCatalogue::object());
  static void tmp_logger_init(const std::string& logger_name, const std::string& file_name,
                              const std::string& version);
  // Set-up for a command that prints a report of its own instead of a log
  // (maind check): every line of `logger_name`'s channels at `level` or
  // above goes to `sink`, with its level and its message (server name
  // included), and nowhere else. Keyed lines use the built-in catalogue.
  // Ends with shutdown().
  static void init_to_sink(const std::string& logger_name, LogLevel level,
                           std::function<void(LogLevel level, std::string_view message)> sink);

  // Replaces the environment. Set-up takes the installation directory and
  // standard error from it; the clock is read for every line. Call before
  // init, not while other threads log.
  static void set_environment(LogEnvironment environment);

  // Gives `channel` its own level, so its lines (and its descendants' lines)
  // are filtered by it instead of by the level of an ancestor.
  static void set_channel_level(const std::string& channel, LogLevel level);

 private:
  // The message kept on one line (platform::text::one_line), then write_text.
  void write(LogLevel level, std::string_view msg, std::string_view trace = {}) const;
  // `msg` as it is, then `trace` on the lines below it.
  void write_text(LogLevel level, std::string_view msg, std::string_view trace = {}) const;
  std::string get_msg(std::string_view key, LogArgs args) const;
  // Whether a limited line at `level` from `source` is written now; writes
  // the summary of the bucket's ended window first when one is due.
  bool admit_limited(LogLevel level, std::string_view source, std::string_view key) const;
  // A line at `level` as the keyed or flat call of that level writes it.
  void write_at(LogLevel level, std::string_view msg) const;
  // A summary of held-back lines, written as its bucket's lines were.
  static void write_summary(const std::string& channel, const std::string& server_name,
                            LogLevel level, std::string_view text);

  std::string name_;
  std::string server_name_;
};

}  // namespace zolmar
