#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zolmar::platform::metrics {

// The values behind one label set. They live on the loop thread, like
// everything that changes them and the scrape that reads them: plain
// numbers, no atomics.

// Only ever goes up. Or, once given a reader, is whatever the reader says at
// the moment of the scrape: a count kept elsewhere, which must only go up.
class Counter {
 public:
  void inc(std::uint64_t by = 1) { value_ += by; }
  void read_from(std::function<std::uint64_t()> reader) { reader_ = std::move(reader); }
  std::uint64_t value() const { return reader_ ? reader_() : value_; }

 private:
  std::uint64_t value_ = 0;
  std::function<std::uint64_t()> reader_;
};

// Goes up and down; or, once given a reader, is whatever the reader says at
// the moment of the scrape (the size of a table, say), so the owner of the
// number need not report each change.
class Gauge {
 public:
  void set(double value) { value_ = value; }
  // An empty reader goes back to the set value (0 unless set): the owner of
  // the number calls this before it goes away.
  void read_from(std::function<double()> reader) { reader_ = std::move(reader); }
  double value() const { return reader_ ? reader_() : value_; }

 private:
  double value_ = 0;
  std::function<double()> reader_;
};

// Observations counted into fixed buckets, by upper bound (inclusive).
class Histogram {
 public:
  // `bounds` ascending and finite; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);

  void observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Per bucket, not cumulative; one more than bounds() for +Inf.
  const std::vector<std::uint64_t>& bucket_counts() const { return counts_; }
  double sum() const { return sum_; }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace zolmar::platform::metrics
