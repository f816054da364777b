#pragma once

#include <cstddef>
#include <optional>

namespace zolmar {

// How many requests of one server are in the primary-source stage at once.
// Each of them holds a directory connection or an upstream socket, so
// without a bound anyone who can reach the port decides how many
// descriptors the proxy opens.
//
// Not thread-safe: the handlers use it on the loop thread only. It must
// outlive the places it hands out.
class PrimaryCheckLimit {
 public:
  // A request's place in the stage, given back when it is destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class PrimaryCheckLimit;
    explicit Place(PrimaryCheckLimit* limit) : limit_(limit) {}
    void release();
    PrimaryCheckLimit* limit_;
  };

  // A limit of 0 is taken as 1.
  explicit PrimaryCheckLimit(std::size_t limit);

  // A place, or nothing when `limit` requests hold one.
  std::optional<Place> enter();

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_; }

 private:
  const std::size_t limit_;
  std::size_t in_use_ = 0;
};

}  // namespace zolmar
