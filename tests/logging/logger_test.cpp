/*
 * Checks what a logger writes, byte for byte, to standard error, to a file and to a sink. The
 * fixture replaces the installation directory, both clocks and standard error, so each line
 * carries a known time and ends up in a collector in memory. A test sets logging up, writes
 * through short-lived Logger objects and compares the collected lines. Set-up is shared by the
 * whole process and refuses to run twice, so a test that needs another one must shut the first
 * down. The order of the tests runs from layout, catalogue and levels to life cycle, outputs,
 * flood limiting, stack traces and threads.
 */
#include "logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "log_test_support.hpp"
#include "logging/log_formatter.hpp"
#include "logging/log_messages.hpp"
#include "platform/named_error.hpp"

namespace zolmar {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace zolmar::testing;

// The fixture's clock as the log prints it in UTC; it stays put, so whole lines can be compared.
constexpr const char* LOG_TIME = "2024-05-01 10:00:00,123";

// Each test gets its own top channel, installation directory, clock and
// captured standard error, and leaves logging shut down.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest()
      : top_(std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    // The callbacks refer to members of this fixture and read them at the time of the call, so
    // moving a clock later in a test takes effect at once.
    Logger::set_environment({dir_.path(), [this] { return clock_.now(); },
                             [this](std::string_view line) { captured_.add(line); },
                             [this] { return monotonic_; }});
  }
  ~LoggerTest() override {
    // Shutdown comes first because it may still write held-back summaries through the callbacks.
    // The environment is then reset before the members those callbacks use are destroyed.
    Logger(top_).shutdown();
    Logger::set_environment({});
  }

  void init(bool debug, const LogCatalogue& catalogue = log_messages(), std::string file = {}) {
    Logger::init(top_, file, 0, debug, "2.5.0", catalogue);
  }

  // What reached standard error, one entry per line, newlines checked and stripped.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& write : captured_.writes()) {
      // A write without a closing newline would be half a line, which other output could break
      // into.
      EXPECT_THAT(write, EndsWith("\n"));
      result.push_back(write.substr(0, write.size() - 1));
    }
    return result;
  }

  ScopedTimeZone utc_{"UTC"};
  TempDir dir_;
  ManualClock clock_{may_first_10am()};
  // Drives the limiter's windows apart from clock_, so windows can run out while the printed time
  // stays the same. It is a plain value, to be moved only while no other thread logs.
  std::chrono::steady_clock::time_point monotonic_{};
  CapturedLines captured_;
  std::string top_;
};

TEST_F(LoggerTest, LineLayouts) {
  struct Case {
    bool debug;
    std::string server;
    LogLevel level;
    std::string expected;  // after the time
  };
  const std::string server = "Server 1 \"standard\" (:1812)";
  // The plain layout pads the level to five characters, hence two spaces after INFO, and the debug
  // layout does not pad but adds version and channel. An empty server name leaves out its
  // separator as well.
  const Case cases[] = {
      {false, server, LogLevel::info, " - INFO  - " + server + " - Started listening."},
      {true, server, LogLevel::info,
       " - 2.5.0 - (" + top_ + ".src.radius_service) - INFO - " + server + " - Started listening."},
      {false, "", LogLevel::warning, " - WARNING - Started listening."},
      {false, "", LogLevel::error, " - ERROR - Started listening."},
      {true, "", LogLevel::debug,
       " - 2.5.0 - (" + top_ + ".src.radius_service) - DEBUG - Started listening."},
  };
  for (const auto& c : cases) {
    // Each case needs its own set-up for the debug switch, so it is shut down again at the end of
    // the loop; the collected lines pile up and are compared once.
    init(c.debug);
    const Logger log(top_ + ".src.radius_service", c.server);
    switch (c.level) {
      case LogLevel::debug:
        log.debug("startedListening");
        break;
      case LogLevel::info:
        log.info("startedListening");
        break;
      case LogLevel::warning:
        log.warning("startedListening");
        break;
      case LogLevel::error:
        log.error("startedListening");
        break;
    }
    Logger(top_).shutdown();
  }
  std::vector<std::string> expected;
  for (const auto& c : cases)
    expected.push_back(LOG_TIME + c.expected);
  EXPECT_EQ(lines(), expected);
}

TEST(LogTimeTest, LocalTimeWithZeroPaddedMilliseconds) {
  using namespace std::chrono;
  struct Case {
    const char* zone;
    Clock::time_point time;
    const char* expected;
  };
  // POSIX zone names count hours west of Greenwich, so UTC-02 is two hours ahead and gives 12:00.
  // EST5EDT is on summer time in May, four hours behind, and gives 06:00. The last case has
  // one-digit parts throughout, and 6 ms must print as 006.
  const Case cases[] = {
      {"UTC", may_first_10am(), "2024-05-01 10:00:00,123"},
      {"UTC-02", may_first_10am(), "2024-05-01 12:00:00,123"},
      {"EST5EDT", may_first_10am(), "2024-05-01 06:00:00,123"},
      {"UTC",
       sys_days{year{2024} / January / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{6},
       "2024-01-02 03:04:05,006"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the previous zone is back before the next case.
    const ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_local_time(c.time), c.expected) << c.zone;
  }
}

TEST_F(LoggerTest, BuiltInCatalogueResolution) {
  struct Case {
    std::string key;
    std::vector<std::pair<std::string, std::string>> args;
    std::string expected;
  };
  // The part of a key before the dot becomes a capitalised prefix, so ldap. gives "Ldap: ". The
  // doubled prefixes and the double space before carol are expected as written here, since the
  // comparison is exact.
  const Case cases[] = {
      {"startedListening", {}, "Started listening."},
      {"ldap.startedAuthProcess",
       {{"username", "alice"}},
       "Ldap: User alice started authentication."},
      {"zolmar.errorWhileAuthenticatingWithMethodTryingNextOne",
       {{"username", "bob"}, {"method", "push"}, {"nextMethod", "sms"}},
       "Zolmar: Zolmar: Error occurred while authenticating user bob with method: push. Trying "
       "next method: sms"},
      {"zolmar.transactionExpired",
       {{"username", "carol"}},
       "Zolmar: Transaction expired for user  carol, sending reject response back to the user."},
      {"radius.papNotDetectedProxyingRequest",
       {},
       "Radius: Radius: PAP protocol not detected. Proxying request to the RADIUS server."},
      // A placeholder without a value stays; a value without a placeholder is ignored.
      {"cannotConnectToAuthSource",
       {{"auth_source", "LDAP"}, {"unused", "x"}},
       "Cannot connect to: LDAP. {error}"},
  };
  init(false);
  const Logger log(top_);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // A case with more than three values needs a new branch in the switch below: without one
    // nothing is logged and the comparison at the end fails.
    std::vector<LogArg> args;
    for (const auto& [name, value] : c.args)
      args.emplace_back(name, value);
    // LogArgs is an initializer_list; hand the values over one call per arity.
    switch (args.size()) {
      case 0:
        log.info(c.key);
        break;
      case 1:
        log.info(c.key, {args[0]});
        break;
      case 2:
        log.info(c.key, {args[0], args[1]});
        break;
      case 3:
        log.info(c.key, {args[0], args[1], args[2]});
        break;
    }
    expected.push_back(std::string(LOG_TIME) + " - INFO  - " + c.expected);
  }
  EXPECT_EQ(lines(), expected);
}

TEST_F(LoggerTest, NamedValuesOfEveryKind) {
  init(false);
  const Logger log(top_);
  // An exception passed as a value is printed by its message alone.
  log.info("cannotConnectToAuthSource",
           {{"auth_source", "RADIUS"}, {"error", std::runtime_error("timed out")}});
  log.info("zolmar.userHasXSecondToFinish2fa", {{"username", "dave"}, {"x", -5}});
  // The largest unsigned 64-bit number, which would come out as -1 if it passed through a signed
  // type.
  log.info("zolmar.tid", {{"tid", 18446744073709551615ull}});
  EXPECT_THAT(
      lines(),
      ElementsAre(EndsWith(" - INFO  - Cannot connect to: RADIUS. timed out"),
                  EndsWith(" - INFO  - Zolmar: User dave has -5 seconds left to finish 2FA."),
                  EndsWith(" - INFO  - Zolmar: Transaction ID: 18446744073709551615")));
}

// User names and error texts come from outside: a value may not start a line
// of its own (a forged entry) or put raw bytes into the file, while names in
// UTF-8 and domain prefixes read as they are.
TEST_F(LoggerTest, OutsideTextStaysOnItsLine) {
  init(false);
  const Logger log(top_, "Server 1");
  const std::string forged = "x\n2024-05-01 10:00:00,123 - INFO  - Server 1 - Radius: User eve";
  log.info("radius.startedAuthProcess", {{"username", forged}});
  log.info("radius.startedAuthProcess", {{"username", "a\rb\tc\x1b[2Jd\x7f"}});
  // 0x91 can only continue a UTF-8 sequence, so on its own it is invalid and is written as an
  // escape, unlike the complete two-byte letter in the next line.
  log.info("radius.startedAuthProcess", {{"username", "\x91oise"}});
  log.info("radius.startedAuthProcess", {{"username", "J\xc3\xbcrgen"}});
  log.info("radius.startedAuthProcess", {{"username", "CORP\\alice"}});
  // Joined from pieces because a zero byte inside a plain literal would end the text there. It
  // also shows that literal lines are escaped like the values of keyed ones.
  log.error_flat(std::string("Unexpected error. ValueError: bad\n") + '\0' + "answer");
  EXPECT_THAT(
      lines(),
      ElementsAre(
          EndsWith(" - Radius: User x\\n2024-05-01 10:00:00,123 - INFO  - Server 1 - Radius: "
                   "User eve started authentication."),
          EndsWith(" - Radius: User a\\rb\\tc\\x1b[2Jd\\x7f started authentication."),
          EndsWith(" - Radius: User \\x91oise started authentication."),
          EndsWith(" - Radius: User J\xc3\xbcrgen started authentication."),
          EndsWith(" - Radius: User CORP\\alice started authentication."),
          EndsWith(" - ERROR - Server 1 - Unexpected error. ValueError: bad\\n\\x00answer")));
}

TEST_F(LoggerTest, PlaceholderReplacementAndKeyPaths) {
  LogCatalogue catalogue = LogCatalogue::parse(R"({
    "pair": "{a} and {a} then {b}",
    "gRoUp": {"text": "in group {a}", "empty": "", "number": 5},
    "plain": "no placeholders",
    "braces": "{{a}} {a {} {b"
  })");
  // Borrows the built-in group, so that one of its real texts can be filled next to the made-up
  // ones.
  catalogue["zolmar"] = log_messages()["zolmar"];
  init(false, catalogue);
  const Logger log(top_);
  // Placeholders are filled in one pass over the text: a value that looks
  // like a placeholder stays as the sender typed it.
  log.info("pair", {{"a", "{b}"}, {"b", "B"}});
  log.info("pair", {{"b", "{a}"}, {"a", "A"}});
  // When a name is given twice the first value wins, and {b}, which has none, stays.
  log.info("pair", {{"a", "1"}, {"a", "2"}});
  log.info("zolmar.userConfirmed2faAccessGranted", {{"username", "{email}"}, {"email", "e@x"}});
  // Just the inner {a} is a complete placeholder, so the outer braces, the empty pair and the
  // unclosed ones are kept: "{1} {a {} {b".
  log.info("braces", {{"a", "1"}});
  // The group is looked up as spelled, but its prefix is written with one capital and the rest in
  // small letters: gRoUp gives "Group: ".
  log.info("gRoUp.text", {{"a", "1"}});
  log.info("plain", {{"a", "1"}});
  EXPECT_THAT(
      lines(),
      ElementsAre(EndsWith(" - INFO  - {b} and {b} then B"),
                  EndsWith(" - INFO  - A and A then {a}"), EndsWith(" - INFO  - 1 and 1 then {b}"),
                  EndsWith(" - INFO  - Zolmar: User: {email} (e@x) has confirmed their "
                           "identity using 2FA. Access granted."),
                  EndsWith(" - INFO  - {1} {a {} {b"), EndsWith(" - INFO  - Group: in group 1"),
                  EndsWith(" - INFO  - no placeholders")));
}

TEST_F(LoggerTest, MissingKeyGivesErrorLineThenEmptyLine) {
  const LogCatalogue catalogue = LogCatalogue::parse(R"({
    "text": "a text",
    "group": {"text": "in group", "empty": "", "number": 5}
  })");
  // Every way a path can fail to end at a non-empty text; all must give the same two lines and
  // none may throw.
  const char* missing[] = {
      "nope",             // not found
      "group",            // a group where a text is due
      "text.more",        // a text where a group is due
      "group.empty",      // an empty text
      "group.number",     // not a text
      "group.text.more",  // too deep
      "group.",           // empty last part
      "",                 // empty key
  };
  init(false, catalogue);
  const Logger log(top_);
  std::vector<std::string> expected;
  for (const char* key : missing) {
    // The value passed along has nowhere to go and must not show in either line.
    log.info(key, {{"a", "1"}});
    expected.push_back(std::string(LOG_TIME) +
                       " - ERROR - There is no log message provided for key: " + key);
    expected.push_back(std::string(LOG_TIME) + " - INFO  - ");
  }
  // The notice about the key is an error whatever the caller's level, while the empty line that
  // follows keeps that level.
  log.warning("nope");
  expected.push_back(std::string(LOG_TIME) +
                     " - ERROR - There is no log message provided for key: nope");
  expected.push_back(std::string(LOG_TIME) + " - WARNING - ");
  EXPECT_EQ(lines(), expected);
}

TEST_F(LoggerTest, LevelsFollowTheChannelHierarchy) {
  struct Case {
    bool debug;                         // level of the top channel and its outputs
    std::optional<LogLevel> sub_level;  // own level of <top>.sub
    std::string channel;                // below the top channel
    LogLevel level;
    bool written;
  };
  // A line has to pass two filters: the nearest level set on its channel or above, and the level
  // of the outputs. The last case passes the first and fails the second.
  const Case cases[] = {
      {false, {}, ".src.radius_server", LogLevel::debug, false},
      {false, {}, ".src.radius_server", LogLevel::info, true},
      {true, {}, ".src.radius_server", LogLevel::debug, true},
      // A channel's own level filters it and its descendants.
      {true, LogLevel::info, ".sub.client", LogLevel::debug, false},
      {true, LogLevel::info, ".sub.client", LogLevel::info, true},
      {true, LogLevel::info, ".subsidiary", LogLevel::debug, true},  // not below ".sub"
      {false, LogLevel::warning, ".sub", LogLevel::info, false},
      {false, LogLevel::warning, ".sub", LogLevel::error, true},
      // A lower channel level does not open the outputs' own level.
      {false, LogLevel::debug, ".sub", LogLevel::debug, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A top channel of its own for each case, so the level one case sets on .sub is on a name the
    // next one does not use.
    const std::string top = top_ + std::to_string(index++);
    Logger::init(top, "", 0, c.debug, "v");
    if (c.sub_level)
      Logger::set_channel_level(top + ".sub", *c.sub_level);
    const Logger log(top + c.channel);
    // Lines of earlier cases are still in the collector, so the difference is counted.
    const std::size_t before = captured_.writes().size();
    switch (c.level) {
      case LogLevel::debug:
        log.debug_flat("m");
        break;
      case LogLevel::info:
        log.info_flat("m");
        break;
      case LogLevel::warning:
        log.warning_flat("m");
        break;
      case LogLevel::error:
        log.error_flat("m");
        break;
    }
    // index has already moved on to the next case, so the message takes one off.
    EXPECT_EQ(captured_.writes().size() - before, c.written ? 1u : 0u)
        << "case " << index - 1 << " channel " << c.channel;
    // Without this the next case's set-up would throw.
    Logger(top).shutdown();
  }
}

TEST_F(LoggerTest, ChannelsOutsideTheTopChannelHaveNoOutputs) {
  init(true);
  // Descent goes by the dots in the name. Even an error is dropped here, because the channel has
  // no outputs above it.
  Logger("elsewhere_" + top_).error_flat("lost");
  Logger(top_ + "x").error_flat("not below: the name only shares a prefix");
  EXPECT_TRUE(lines().empty());
}

// Writing never throws: before set-up and after shutdown every line, keyed
// (with the built-in catalogue) or literal, limited or not, goes to standard
// error in the plain layout.
TEST_F(LoggerTest, InitAndShutdownLifecycle) {
  // The same two objects serve before set-up, during it and after shutdown, so a Logger must look
  // up the current outputs when it writes and not keep those it was made with.
  const Logger log(top_);
  const Logger server_log(top_ + ".src", "Server 1");
  EXPECT_NO_THROW(log.info_flat("before set-up"));
  EXPECT_NO_THROW(server_log.warning("ldap.invalidCertFileExtension", {{"file_name", "a.key"}}));
  EXPECT_NO_THROW(log.limited(LogLevel::warning, "192.0.2.1", "startedListening"));
  EXPECT_NO_THROW(log.error("no.such.key"));

  // The temporary logger counts as a set-up, so the real one is refused until it is shut down.
  Logger::tmp_logger_init(top_, "", "2.5.0");
  EXPECT_THROW(Logger::init(top_, "", 0, false, "2.5.0"), std::runtime_error);
  log.debug_flat("temporary logger writes debug lines in the debug layout");
  log.shutdown();
  EXPECT_NO_THROW(log.info_flat("after shutdown"));

  // A new set-up on another channel; the old channel's outputs are gone.
  const std::string real = top_ + "_real";
  Logger::init(real, "", 0, false, "2.5.0", log_messages());
  // Logging is now set up, but on a channel that is not above this one, so the line is dropped and
  // does not fall back to standard error as it did before set-up.
  log.info_flat("old channel");
  Logger(real + ".main").info("startedListening");
  Logger(real).shutdown();

  const std::string at = LOG_TIME;
  // The order matters as much as the text: the missing key gives two lines, and neither "old
  // channel" nor the refused set-up leaves a trace.
  EXPECT_THAT(
      lines(),
      ElementsAre(
          at + " - INFO  - before set-up",
          at + " - WARNING - Server 1 - Ldap: Error when loading certificates. Cert file: a.key "
               "has an incorrect extension, it will be omitted. Valid extensions are: .cer, "
               ".crt, .pem.",
          at + " - WARNING - Started listening.",
          at + " - ERROR - There is no log message provided for key: no.such.key",
          at + " - ERROR - ",
          at + " - 2.5.0 - (" + top_ +
              ") - DEBUG - temporary logger writes debug lines in the "
              "debug layout",
          at + " - INFO  - after shutdown", at + " - INFO  - Started listening."));
}

// The set-up of a command with a report of its own: lines at the level or
// above reach the sink with their level and message, nothing reaches
// standard error, and keyed lines read as in the log.
TEST_F(LoggerTest, SinkSetUpHandsOnLevelAndMessage) {
  // The sink refers to this local, which is destroyed before the fixture's destructor runs. That
  // is why the test shuts logging down itself.
  std::vector<std::pair<LogLevel, std::string>> got;
  Logger::init_to_sink(top_, LogLevel::warning, [&](LogLevel level, std::string_view message) {
    // The message is a view, so it is copied to outlast the call.
    got.emplace_back(level, std::string(message));
  });
  const Logger source(top_ + ".src.file_utils", "LDAP");
  // Below the sink's level of warning, so it must not arrive.
  source.info("ldap.portNotSet", {{"default_port", 389}});
  source.warning("ldap.noValidCerts", {{"dir_path", "/certs"}});
  source.error_flat("broken");
  Logger(top_).shutdown();
  EXPECT_TRUE(lines().empty());
  // The server name is part of the message, but time and level are not: the level comes as a value
  // of its own.
  EXPECT_THAT(got, ElementsAre(std::pair{LogLevel::warning,
                                         std::string("LDAP - Ldap: No valid certs were found under "
                                                     "path: /certs. Certs will be omitted in "
                                                     "SSL/TLS connection.")},
                               std::pair{LogLevel::error, std::string("LDAP - broken")}));
}

// Whatever the umask, nobody but the daemon's user and group reads the log.
TEST_F(LoggerTest, FileUnderLogsOfTheInstallationDirectory) {
  // A umask of 0 takes no permission away, so the modes checked below are the ones the logger asks
  // for. It applies to the whole process and is put back right after the set-up that creates the
  // files.
  const mode_t old_umask = ::umask(0);
  init(false, log_messages(), "proxy.log");
  ::umask(old_umask);
  Logger(top_ + ".main").warning_flat("to both outputs");

  const auto logs = dir_.path() / "logs";
  struct stat info {};
  // Fatal on failure, since the mode checked next would not have been filled in.
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((logs / "proxy.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  const std::string line = std::string(LOG_TIME) + " - WARNING - to both outputs";
  // Read while logging is still up, so a line must have reached the file by the time the call
  // returns.
  EXPECT_EQ(read_file(logs / "proxy.log"), line + "\n");
  EXPECT_THAT(lines(), ElementsAre(line));
}

TEST_F(LoggerTest, FailureToCreateLogsEndsSetUp) {
  // The installation directory is a plain file, so logs cannot be made in it.
  const auto not_a_dir = dir_.path() / "file";
  { std::ofstream(not_a_dir) << "x"; }
  // Same environment with another directory. The monotonic clock is left at its default, as no
  // limited line is written here.
  Logger::set_environment({not_a_dir, [this] { return clock_.now(); },
                           [this](std::string_view line) { captured_.add(line); }});
  EXPECT_THROW(Logger::init(top_, "proxy.log", 0, false, "v"), std::filesystem::filesystem_error);
  // Set-up counts as done and standard error stays attached.
  EXPECT_THROW(Logger::init(top_, "", 0, false, "v"), std::runtime_error);
  // After the failed set-up the logger still works with the output that was attached before the
  // file.
  Logger(top_).info_flat("still on standard error");
  EXPECT_THAT(lines(), ElementsAre(EndsWith(" - INFO  - still on standard error")));
}

// 65,536 lines from one sender, one every millisecond, with the summaries
// written by a flush every second as the running proxy does.
TEST_F(LoggerTest, FloodOfLimitedLinesGivesTenLinesAndOneSummaryPerWindow) {
  init(false);
  const Logger log(top_ + ".src.radius_server", "Server 1");
  // Sender and key stay the same throughout, so a single bucket is in play.
  const auto start = monotonic_;
  for (int i = 0; i < 65536; ++i) {
    // The time goes forward before the flush and the flush runs before the line. At i = 10000 the
    // first window has just ended, so its summary is written ahead of the line that opens the next
    // one.
    monotonic_ = start + std::chrono::milliseconds(i);
    if (i % 1000 == 0)
      Logger::flush_suppressed();
    log.limited(LogLevel::warning, "192.0.2.7", "droppingInvalidPacket",
                {{"host", "192.0.2.7"}, {"error", "bad length"}});
  }
  // The seventh window opened at 60 s and ends at exactly 70 s, which is enough for the flush to
  // report it.
  monotonic_ = start + std::chrono::seconds(70);
  Logger::flush_suppressed();

  std::vector<std::string> expected;
  const std::string line = std::string(LOG_TIME) + " - WARNING - Server 1 - ";
  for (int window = 0; window < 7; ++window) {
    for (int n = 0; n < 10; ++n)
      expected.push_back(line + "Dropping invalid packet from 192.0.2.7: bad length");
    // Six windows get 10000 lines and hold back 9990. The last gets the remaining 65536 - 60000 =
    // 5536 and holds back 5526.
    const int held = (window < 6 ? 10000 : 5536) - 10;
    expected.push_back(line + std::to_string(held) +
                       " similar messages from 192.0.2.7 suppressed in the last 10 seconds.");
  }
  EXPECT_EQ(lines(), expected);
}

TEST_F(LoggerTest, LimitedLinesKeepTheirLevelAndOnlyWrittenLinesCount) {
  init(false);
  const Logger log(top_ + ".src.radius_server", "S");
  for (int i = 0; i < 12; ++i) {
    // Debug lines are filtered at INFO: they open no bucket and are not counted.
    log.limited(LogLevel::debug, "10.0.0.1", "k", {});
    log.limited_flat(LogLevel::error, "10.0.0.1", "k", "cap reached");
  }
  // Exactly the length of a window, so the flush finds it ended.
  monotonic_ += std::chrono::seconds(10);
  Logger::flush_suppressed();
  // Lines still held when logging ends are reported by the shutdown.
  for (int i = 0; i < 11; ++i)
    log.limited_flat(LogLevel::info, "10.0.0.2", "k", "unknown State");
  Logger(top_).shutdown();

  // The summaries carry the level of the lines they stand for, ERROR for the first sender and INFO
  // for the second.
  std::vector<std::string> expected(10, std::string(LOG_TIME) + " - ERROR - S - cap reached");
  expected.push_back(std::string(LOG_TIME) +
                     " - ERROR - S - 2 similar messages from 10.0.0.1 suppressed in the last 10 "
                     "seconds.");
  expected.insert(expected.end(), 10, std::string(LOG_TIME) + " - INFO  - S - unknown State");
  expected.push_back(std::string(LOG_TIME) +
                     " - INFO  - S - 1 similar messages from 10.0.0.2 suppressed in the last 10 "
                     "seconds.");
  EXPECT_EQ(lines(), expected);
}

// Supplies its own name through kind(), so the trace can end in "TestFailure: boom" whatever the
// compiler calls the type.
class TestFailure : public std::runtime_error, public platform::NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view kind() const noexcept override { return "TestFailure"; }
};

TEST_F(LoggerTest, StackTraceFollowsErrorLinesWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> value;
    bool traced;
  };
  // Three spellings of true switch the trace on. Other values, an empty one and an unset variable
  // leave it off.
  const Case cases[] = {
      {"TRUE", true}, {"True", true},   {"true", true}, {"1", false},
      {"yes", false}, {"false", false}, {"", false},    {std::nullopt, false},
  };
  // Kept as a copy, because the changes below may invalidate the pointer from getenv.
  std::optional<std::string> old;
  if (const char* value = ::getenv("STACK_TRACE"))
    old = value;

  // Set up once, before the variable changes, so its value has to be read when a line is written
  // and not at set-up.
  init(false);
  const Logger log(top_, "S");
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<unset>");
    if (c.value) {
      ::setenv("STACK_TRACE", c.value->c_str(), 1);
    } else {
      ::unsetenv("STACK_TRACE");
    }
    const std::size_t before = captured_.writes().size();
    try {
      throw TestFailure("boom");
    } catch (const std::exception&) {
      // Logged inside the handler, where the exception is still the current one and can be named
      // at the end of the trace.
      log.error_flat("handling");
      log.error("startedListening");
    }
    // The handler is over, so there is no current exception: the line gets a trace but no closing
    // exception text.
    log.error_flat("outside");
    log.warning_flat("not an error line");
    const auto writes = captured_.writes();
    // Four writes also with traces on, so a line and its trace go out in one piece. The check is
    // fatal because the four elements are read right below.
    ASSERT_EQ(writes.size() - before, 4u) << label;
    const std::string& handling = writes[before];
    const std::string& keyed = writes[before + 1];
    const std::string& outside = writes[before + 2];
    const std::string& warning = writes[before + 3];
    EXPECT_EQ(warning, std::string(LOG_TIME) + " - WARNING - S - not an error line\n") << label;
    if (!c.traced) {
      EXPECT_EQ(handling, std::string(LOG_TIME) + " - ERROR - S - handling\n") << label;
      EXPECT_EQ(keyed, std::string(LOG_TIME) + " - ERROR - S - Started listening.\n") << label;
      EXPECT_EQ(outside, std::string(LOG_TIME) + " - ERROR - S - outside\n") << label;
      continue;
    }
    // Stops at the number of the first frame, as the frames themselves vary from build to build.
    const std::string heading = "\nStack trace (most recent call first):\n  #0 ";
    EXPECT_THAT(handling, StartsWith(std::string(LOG_TIME) + " - ERROR - S - handling" + heading))
        << label;
    EXPECT_THAT(handling, EndsWith("\nTestFailure: boom\n")) << label;
    EXPECT_THAT(keyed,
                StartsWith(std::string(LOG_TIME) + " - ERROR - S - Started listening." + heading))
        << label;
    EXPECT_THAT(keyed, EndsWith("\nTestFailure: boom\n")) << label;
    EXPECT_THAT(outside, StartsWith(std::string(LOG_TIME) + " - ERROR - S - outside" + heading))
        << label;
    EXPECT_THAT(outside, ::testing::Not(HasSubstr("TestFailure"))) << label;
  }
  if (old) {
    ::setenv("STACK_TRACE", old->c_str(), 1);
  } else {
    ::unsetenv("STACK_TRACE");
  }
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  init(false, log_messages(), "proxy.log");
  constexpr int THREADS = 8;
  constexpr int LINES = 1000;
  // Makes the lines long, so that a line broken up by another thread is easier to catch.
  const std::string filler(300, 'x');
  {
    // Declared before the threads, so it outlives them: the jthreads are joined at the end of this
    // block, and the outputs are read after that.
    std::latch start(THREADS);
    std::vector<std::jthread> writers;
    for (int t = 0; t < THREADS; ++t) {
      // The number is copied because the loop changes t while the thread runs.
      writers.emplace_back([&, t] {
        const Logger log(top_ + ".worker" + std::to_string(t), "Server " + std::to_string(t));
        start.arrive_and_wait();  // all writers at once
        for (int n = 0; n < LINES; ++n) {
          log.info("zolmar.tid",
                   {{"tid", std::to_string(t) + ":" + std::to_string(n) + ":" + filler}});
        }
      });
    }
  }
  const auto check = [&](const std::vector<std::string>& file_lines, const char* output) {
    // A fatal failure leaves just this lambda, so the other output is still checked.
    ASSERT_EQ(file_lines.size(), static_cast<std::size_t>(THREADS * LINES)) << output;
    std::set<std::pair<int, int>> seen;
    for (const auto& line : file_lines) {
      int t = -1, id_thread = -1, n = -1;
      const std::string head =
          std::string(LOG_TIME) + " - INFO  - Server %d - Zolmar: Transaction ID: %d:%d:";
      // The expected beginning doubles as a scan pattern: it yields the server's number, the
      // thread's and the line's. The full line is then rebuilt from the first and the last, which
      // also proves that the two thread numbers agree and the filler is whole.
      ASSERT_EQ(std::sscanf(line.c_str(), head.c_str(), &t, &id_thread, &n), 3)
          << output << ": " << line;
      ASSERT_EQ(line, std::string(LOG_TIME) + " - INFO  - Server " + std::to_string(t) +
                          " - Zolmar: Transaction ID: " + std::to_string(t) + ":" +
                          std::to_string(n) + ":" + filler)
          << output;
      seen.emplace(t, n);
    }
    // 8000 lines with 8000 different pairs mean that none was written twice in place of another.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES)) << output;
  };
  // Logging is still up at this point, so the file must be complete without a shutdown to flush
  // it.
  check(split_lines(read_file(dir_.path() / "logs" / "proxy.log")), "file");
  check(lines(), "standard error");
}

}  // namespace
}  // namespace zolmar
