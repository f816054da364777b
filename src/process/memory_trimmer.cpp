/*
 * Trims the heap periodically: start() arms a timer, and each firing trims before arming the next.
 */
#include "process/memory_trimmer.hpp"

#include <malloc.h>

#include <utility>

namespace zolmar {

MemoryTrimmer::MemoryTrimmer(std::shared_ptr<platform::TimerFactory> timers, double interval,
                             std::function<void()> trim)
    : timers_(std::move(timers)),
      interval_(interval),
      trim_(trim ? std::move(trim) : std::function<void()>(trim_heap)) {}

void MemoryTrimmer::trim_heap() {
  ::malloc_trim(0);
}

void MemoryTrimmer::limit_heaps() {
  ::mallopt(M_ARENA_MAX, HEAPS);
}

void MemoryTrimmer::start() {
  schedule();
}

void MemoryTrimmer::schedule() {
  // The weak reference lets a pending timer outlive the trimmer: once its last owner is gone, the
  // firing does nothing and the chain ends.
  timers_->call_later(interval_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->trim_();
      self->schedule();
    }
  });
}

}  // namespace zolmar
