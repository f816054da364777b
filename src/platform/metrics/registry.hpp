#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/metrics/family.hpp"
#include "platform/metrics/metric_values.hpp"

namespace zolmar::platform::metrics {

// The metric families of a process, written out in the text exposition
// format for a scrape. Families are listed in the order they were first
// asked for; asking again by the same name gives the same family, and asking
// for it as another type or with other label names is a programming error
// (std::logic_error). Used on the loop thread only.
class Registry {
 public:
  Family<Counter>& counter(const std::string& name, const std::string& help,
                           std::vector<std::string> label_names = {});
  Family<Gauge>& gauge(const std::string& name, const std::string& help,
                       std::vector<std::string> label_names = {});
  // Every label set of the family gets the same bucket bounds.
  Family<Histogram>& histogram(const std::string& name, const std::string& help,
                               std::vector<std::string> label_names, std::vector<double> bounds);

  // The whole scrape: for each family its HELP and TYPE lines, then one line
  // per label set (a histogram's cumulative buckets up to +Inf, its sum and
  // count).
  std::string exposition() const;

 private:
  using AnyFamily = std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>,
                                 std::unique_ptr<Family<Histogram>>>;

  template <class Metric>
  Family<Metric>& find_or_add(const std::string& name, const std::string& help,
                              std::vector<std::string> label_names,
                              typename Family<Metric>::Make make);

  std::vector<AnyFamily> families_;
};

}  // namespace zolmar::platform::metrics
