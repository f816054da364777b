#include "platform/outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zolmar::platform {
namespace {

enum class Why { wrong, capped };

// A refusal is told from a value by the way it was made, not by its type: a
// refusal that converts to the value type is still a refusal.
TEST(OutcomeTest, HoldsTheValueOrTheRefusalAndNeverHandsOutTheOther) {
  const Outcome<std::string, std::string> value = std::string("alice@example.com");
  const Outcome<std::string, std::string> refusal = refused(std::string("wrong password"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "alice@example.com");
  EXPECT_EQ(value->size(), 17u);
  EXPECT_THROW((void)value.refusal(), std::logic_error);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.refusal(), "wrong password");
  EXPECT_THROW((void)refusal.value(), std::logic_error);
}

TEST(OutcomeTest, MovesOutAValueThatCannotBeCopied) {
  Outcome<std::unique_ptr<int>, Why> made = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);

  Outcome<std::unique_ptr<int>, Why> capped = refused(Why::capped);
  EXPECT_EQ(capped.refusal(), Why::capped);
}

TEST(OutcomeTest, WithoutAValueItIsDoneOrRefused) {
  const Outcome<void, Why> done;
  const Outcome<void, Why> refusal = refused(Why::wrong);
  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.refusal(), std::logic_error);
  EXPECT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.refusal(), Why::wrong);
}

}  // namespace
}  // namespace zolmar::platform
