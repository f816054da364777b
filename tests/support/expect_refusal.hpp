#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zolmar::testing {

// Expects `parse` to refuse its input with std::invalid_argument whose text
// names `reason` and never repeats `secret` (a password written in the input).
template <typename Parse>
void expect_refusal(Parse&& parse, std::string_view reason, std::string_view secret = "s3cret") {
  try {
    parse();
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

}  // namespace zolmar::testing
