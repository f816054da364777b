#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace zolmar::platform {

// A refusal on its way into an Outcome: refused(why) reads as what it is
// where an operation gives up, and keeps a refusal that converts to the
// value type from being taken for a value.
template <typename Refusal>
struct Refused {
  Refusal refusal;
};

template <typename Refusal>
Refused<std::decay_t<Refusal>> refused(Refusal&& refusal) {
  return {std::forward<Refusal>(refusal)};
}

// What an operation that may be refused gives: its value, or the refusal
// (a wrong password, a denial, a time-out, a cap), carried as a value of
// the kind the operation names. Expected outcomes travel this way so that
// the caller decides on them where it reads them; faults (a bug, memory, a
// broken invariant) still throw.
template <typename T, typename Refusal>
class [[nodiscard]] Outcome {
 public:
  // Not explicit: `co_return value;` and `return refused(why);` both read
  // as what they are.
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename Other>
  requires std::is_constructible_v<Refusal, Other&&> Outcome(Refused<Other> refused)
      : state_(std::in_place_index<1>, Refusal(std::move(refused.refusal))) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; asking for it after a refusal is a fault of the caller.
  T& value() & { return std::get<0>(checked(state_, 0)); }
  const T& value() const& { return std::get<0>(checked(state_, 0)); }
  T&& value() && { return std::get<0>(std::move(checked(state_, 0))); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The refusal; asking for it when there is a value is a fault.
  const Refusal& refusal() const& { return std::get<1>(checked(state_, 1)); }
  Refusal&& refusal() && { return std::get<1>(std::move(checked(state_, 1))); }

 private:
  template <typename State>
  static State& checked(State& state, std::size_t wanted) {
    if (state.index() != wanted)
      throw std::logic_error(wanted == 0 ? "the value of a refused Outcome was asked for"
                                         : "the refusal of an Outcome with a value was asked for");
    return state;
  }

  std::variant<T, Refusal> state_;
};

// An operation without a value: it was done, or refused.
template <typename Refusal>
class [[nodiscard]] Outcome<void, Refusal> {
 public:
  Outcome() = default;
  template <typename Other>
  requires std::is_constructible_v<Refusal, Other&&> Outcome(Refused<Other> refused)
      : refusal_(Refusal(std::move(refused.refusal))), done_(false) {}

  bool ok() const noexcept { return done_; }
  explicit operator bool() const noexcept { return ok(); }

  const Refusal& refusal() const& {
    if (done_)
      throw std::logic_error("the refusal of an Outcome that was done was asked for");
    return *refusal_;
  }

 private:
  // Empty when done: Refusal need not be default-constructible.
  std::optional<Refusal> refusal_;
  bool done_ = true;
};

}  // namespace zolmar::platform
