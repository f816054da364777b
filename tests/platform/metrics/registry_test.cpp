#include "platform/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace zolmar::platform::metrics {
namespace {

TEST(RegistryTest, Exposition) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> fill;
    std::string expected;
  };
  const Case cases[] = {
      {"label sets ordered by value, whatever the order of first use",
       [](Registry& r) {
         auto& answers = r.counter("answers_total", "Answers sent.", {"server", "kind"});
         answers.with({"b", "reject"}).inc(2);
         answers.with({"a", "reject"}).inc();
         answers.with({"a", "accept"}).inc(5);
       },
       "# HELP answers_total Answers sent.\n"
       "# TYPE answers_total counter\n"
       "answers_total{server=\"a\",kind=\"accept\"} 5\n"
       "answers_total{server=\"a\",kind=\"reject\"} 1\n"
       "answers_total{server=\"b\",kind=\"reject\"} 2\n"},
      {"label values and help escaped",
       [](Registry& r) {
         r.counter("c_total", "Back\\slash and\nnew line \"kept\".", {"server"})
             .with({"Server 1 \"standard\" (C:\\x)\nend"})
             .inc();
       },
       "# HELP c_total Back\\\\slash and\\nnew line \"kept\".\n"
       "# TYPE c_total counter\n"
       "c_total{server=\"Server 1 \\\"standard\\\" (C:\\\\x)\\nend\"} 1\n"},
      {"families in the order first asked for; asking again gives the same one",
       [](Registry& r) {
         r.gauge("z", "Last letter.").with({}).set(1);
         r.counter("a_total", "First letter.").with({}).inc();
         r.gauge("z", "Last letter.").with({}).set(2.5);
       },
       "# HELP z Last letter.\n# TYPE z gauge\nz 2.5\n"
       "# HELP a_total First letter.\n# TYPE a_total counter\na_total 1\n"},
      {"a counter kept elsewhere is read at the scrape",
       [](Registry& r) {
         auto& held = r.counter("held_total", "Held.");
         held.with({}).inc(3);
         held.with({}).read_from([] { return std::uint64_t{1234}; });
       },
       "# HELP held_total Held.\n# TYPE held_total counter\nheld_total 1234\n"},
      {"a family without label sets yet has its HELP and TYPE only",
       [](Registry& r) { r.counter("none_total", "Nothing yet.", {"server"}); },
       "# HELP none_total Nothing yet.\n# TYPE none_total counter\n"},
      {"gauge values: reader, reader dropped, special values",
       [](Registry& r) {
         auto& g = r.gauge("g", "G.", {"k"});
         g.with({"read"}).set(7);
         g.with({"read"}).read_from([] { return 42.0; });
         g.with({"dropped"}).set(3);
         g.with({"dropped"}).read_from([] { return 9.0; });
         g.with({"dropped"}).read_from({});
         g.with({"inf"}).set(std::numeric_limits<double>::infinity());
         g.with({"minus_inf"}).set(-std::numeric_limits<double>::infinity());
         g.with({"nan"}).set(std::numeric_limits<double>::quiet_NaN());
         g.with({"small"}).set(0.001);
       },
       "# HELP g G.\n# TYPE g gauge\n"
       "g{k=\"dropped\"} 3\n"
       "g{k=\"inf\"} +Inf\n"
       "g{k=\"minus_inf\"} -Inf\n"
       "g{k=\"nan\"} NaN\n"
       "g{k=\"read\"} 42\n"
       "g{k=\"small\"} 0.001\n"},
      {"histogram: a value on a bound counts in that bucket; buckets add up to +Inf",
       [](Registry& r) {
         auto& h = r.histogram("d_seconds", "D.", {"server"}, {0.5, 1, 2.5});
         for (double v : {0.1, 0.5, 0.75, 3.0, 100.0})
           h.with({"s"}).observe(v);
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{server=\"s\",le=\"0.5\"} 2\n"
       "d_seconds_bucket{server=\"s\",le=\"1\"} 3\n"
       "d_seconds_bucket{server=\"s\",le=\"2.5\"} 3\n"
       "d_seconds_bucket{server=\"s\",le=\"+Inf\"} 5\n"
       "d_seconds_sum{server=\"s\"} 104.35\n"
       "d_seconds_count{server=\"s\"} 5\n"},
      {"histogram without labels, nothing observed",
       [](Registry& r) { r.histogram("h", "H.", {}, {1}).with({}); },
       "# HELP h H.\n# TYPE h histogram\n"
       "h_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.fill(registry);
    EXPECT_EQ(registry.exposition(), c.expected);
  }
}

TEST(RegistryTest, MisuseIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> misuse;
  };
  const Case cases[] = {
      {"same name as another type",
       [](Registry& r) {
         r.counter("x_total", "X.");
         r.gauge("x_total", "X.");
       }},
      {"same name with other labels",
       [](Registry& r) {
         r.counter("x_total", "X.", {"a"});
         r.counter("x_total", "X.", {"b"});
       }},
      {"metric name with a blank", [](Registry& r) { r.counter("x total", "X."); }},
      {"metric name starting with a digit", [](Registry& r) { r.counter("1x", "X."); }},
      {"label name with a colon", [](Registry& r) { r.counter("x", "X.", {"a:b"}); }},
      {"reserved label name", [](Registry& r) { r.counter("x", "X.", {"__a"}); }},
      {"histogram label le", [](Registry& r) { r.histogram("h", "H.", {"le"}, {1}); }},
      {"histogram bounds not ascending",
       [](Registry& r) {
         r.histogram("h", "H.", {}, {2, 1});
       }},
      {"histogram bound infinite",
       [](Registry& r) {
         r.histogram("h", "H.", {}, {1, std::numeric_limits<double>::infinity()});
       }},
      {"too few label values",
       [](Registry& r) {
         r.counter("x", "X.", {"a", "b"}).with({"1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    EXPECT_ANY_THROW(c.misuse(registry));
  }
}

// The reference parser reads our output back: names, label values with
// every escape, and values.
TEST(RegistryTest, ReferenceParserReadsItBack) {
  Registry registry;
  registry.counter("zz_answers_total", "Answers \\ with\nnew line.", {"server", "kind"})
      .with({"Server 1 \"standard\" (C:\\x)\nend", "accept"})
      .inc(3);
  auto& h = registry.histogram("zz_seconds", "Seconds.", {"server"}, {0.5, 1});
  h.with({"s"}).observe(0.7);
  h.with({"s"}).observe(2);
  registry.gauge("zz_gauge", "Gauge.").with({}).set(std::numeric_limits<double>::quiet_NaN());

  const std::string path = ::testing::TempDir() + "registry_test_exposition.txt";
  std::ofstream(path) << registry.exposition();
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    print(repr((f.type, s.name, sorted(s.labels.items()), s.value)))\n";
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    out += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << out;
  EXPECT_EQ(out,
            "('counter', 'zz_answers_total', [('kind', 'accept'), ('server', 'Server 1 "
            "\"standard\" (C:\\\\x)\\nend')], 3.0)\n"
            "('histogram', 'zz_seconds_bucket', [('le', '0.5'), ('server', 's')], 0.0)\n"
            "('histogram', 'zz_seconds_bucket', [('le', '1'), ('server', 's')], 1.0)\n"
            "('histogram', 'zz_seconds_bucket', [('le', '+Inf'), ('server', 's')], 2.0)\n"
            "('histogram', 'zz_seconds_sum', [('server', 's')], 2.7)\n"
            "('histogram', 'zz_seconds_count', [('server', 's')], 2.0)\n"
            "('gauge', 'zz_gauge', [], nan)\n");
}

}  // namespace
}  // namespace zolmar::platform::metrics
