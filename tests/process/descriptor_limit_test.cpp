/*
 * Checks how the limit on open files is raised and then shared out. The first test changes the
 * limit of the test process itself: it lowers the soft limit, lets raise() bring it back up and
 * puts the saved values back at the end. The other two build DescriptorLimit directly from
 * numbers, so they do not depend on the system's limits.
 */
#include "process/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zolmar {
namespace {

TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256)
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Only the soft limit goes down, since an unprivileged process could not raise a lowered hard
  // limit again.
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const DescriptorLimit limit = DescriptorLimit::raise();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(limit.before, 256u);
  EXPECT_EQ(limit.soft, saved.rlim_max);
  EXPECT_EQ(limit.hard, saved.rlim_max);
  EXPECT_EQ(limit.text(), "Open file descriptor limit: " + std::to_string(saved.rlim_max) +
                              " (raised from 256), hard limit " + std::to_string(saved.rlim_max) +
                              ".");
  // Raised already: nothing to tell.
  EXPECT_EQ(DescriptorLimit::raise().text(),
            "Open file descriptor limit: " + std::to_string(saved.rlim_max) + ", hard limit " +
                std::to_string(saved.rlim_max) + ".");
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(DescriptorLimitTest, ServiceCallsGetAtMostHalfTheDescriptors) {
  struct Case {
    std::int64_t configured;
    std::uint64_t soft;
    std::int64_t fitted;
  };
  // Half of 1003 rounds down to 501; half of 1 would be 0, and the result is held at 1.
  for (const Case c : {Case{1000, 1024, 512}, Case{100, 1024, 100}, Case{1000, 1003, 501},
                       Case{5, 1, 1}, Case{1000, 1048576, 1000}}) {
    const DescriptorLimit limit{c.soft, c.soft, c.soft};
    EXPECT_EQ(limit.fit_service_calls(c.configured), c.fitted) << c.configured << " " << c.soft;
  }
}

// Service calls take half the descriptors; the TLS listeners share a
// quarter of them, their handshakes at most a quarter of each share.
TEST(DescriptorLimitTest, TlsListenersShareAQuarterOfTheDescriptors) {
  using Caps = DescriptorLimit::TlsCaps;
  struct Case {
    std::uint64_t soft;
    std::size_t listeners;
    Caps fitted;
  };
  const Caps configured{1024, 64};
  // With 1024 descriptors and two listeners the quarter is 256 and each share 128: 32 for
  // handshakes, the other 96 for connections. With 4096 the share is 512, the configured 64
  // handshakes stay and 448 are left. No listeners counts as one.
  for (const Case c :
       {Case{1048576, 1, {1024, 64}}, Case{1024, 1, {192, 64}}, Case{1024, 2, {96, 32}},
        Case{4096, 2, {448, 64}}, Case{8, 1, {1, 1}}, Case{1024, 0, {192, 64}}}) {
    const DescriptorLimit limit{c.soft, c.soft, c.soft};
    const Caps fitted = limit.fit_tls_listeners(configured, c.listeners);
    EXPECT_EQ(fitted, c.fitted) << c.soft << " / " << c.listeners << ": " << fitted.connections
                                << ", " << fitted.handshakes;
    // Together they stay within a quarter, above the smallest limits.
    if (c.soft >= 64) {
      EXPECT_LE((fitted.connections + fitted.handshakes) * std::max<std::size_t>(c.listeners, 1),
                c.soft / 4);
    }
  }
}

}  // namespace
}  // namespace zolmar
