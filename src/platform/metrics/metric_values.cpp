/*
 * Sorts each observation into one of a fixed set of buckets, keeping a running sum and total
 * beside the bucket counts.
 */
#include "platform/metrics/metric_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zolmar::platform::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument("histogram bounds must be finite and ascending");
  }
}

void Histogram::observe(double value) {
  // lower_bound: a value equal to a bound belongs to that bound's bucket.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds {1, 5}, 1 goes to slot 0, 3 to slot 1 and 7 to slot 2, the extra +Inf slot.
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

}  // namespace zolmar::platform::metrics
