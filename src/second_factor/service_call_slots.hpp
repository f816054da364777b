#pragma once

#include <cstddef>
#include <memory>

namespace zolmar {

// The service calls that may be in flight at once across every server of the
// process. Each call holds a connection (a descriptor) and a coroutine's
// buffers; a flood of logins must run out of slots long before it runs out
// of those, or local failures would be taken for an unreachable service.
//
// Shared by every coordinator; used on the loop thread only.
class ServiceCallSlots : public std::enable_shared_from_this<ServiceCallSlots> {
 public:
  // Held for the length of one or more service calls; gives its slot back
  // when destroyed. Keeps the slots alive, so it may outlive its coordinator.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ServiceCallSlots;
    explicit Slot(std::shared_ptr<ServiceCallSlots> owner) : owner_(std::move(owner)) {}
    void release();

    std::shared_ptr<ServiceCallSlots> owner_;
  };

  // Always owned by a shared_ptr (see make).
  static std::shared_ptr<ServiceCallSlots> make(std::size_t limit);

  // A slot, or an empty one when all `limit` are taken. Never waits.
  Slot try_acquire();

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_; }

 private:
  explicit ServiceCallSlots(std::size_t limit) : limit_(limit) {}
  void give_back();

  const std::size_t limit_;
  std::size_t in_use_ = 0;
};

}  // namespace zolmar
