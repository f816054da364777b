#pragma once

#include <functional>
#include <memory>

#include "platform/timer_factory.hpp"

namespace zolmar {

// Hands the heap's free pages back to the system at a steady pace. A burst
// of logins spreads allocations over many worker threads' heaps; once it is
// over, the freed memory would otherwise stay with the daemon for good, and
// its resident size would only ever ratchet up from burst to burst.
class MemoryTrimmer : public std::enable_shared_from_this<MemoryTrimmer> {
 public:
  static constexpr double INTERVAL = 60;

  static constexpr int HEAPS = 2;

  // malloc_trim(0): free pages of every heap go back to the system.
  static void trim_heap();

  // Caps the allocator at HEAPS heaps (M_ARENA_MAX); call before threads
  // start. By default each of up to eight threads per core gets a heap of
  // its own, and every heap keeps the high-water mark of the burst that grew
  // it: after a few bursts the daemon held a megabyte or more that trimming
  // could not return. Worker threads spend their time waiting on the network,
  // so sharing two heaps costs them little.
  static void limit_heaps();

  // `trim` defaults to trim_heap().
  explicit MemoryTrimmer(std::shared_ptr<platform::TimerFactory> timers, double interval = INTERVAL,
                         std::function<void()> trim = {});

  // Trims every `interval` seconds from now on, on the timers' thread.
  void start();

 private:
  void schedule();

  std::shared_ptr<platform::TimerFactory> timers_;
  double interval_;
  std::function<void()> trim_;
};

}  // namespace zolmar
