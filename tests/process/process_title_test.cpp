#include "process/process_title.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zolmar {
namespace {

// The title is written over the arguments' own bytes, cut to fit them, and
// always ends in a zero byte.
TEST(ProcessTitleTest, WritesOverTheArgumentsAndFitsTheirSpace) {
  struct Case {
    std::string arguments;  // as the kernel lays them out
    std::vector<std::string> title;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::string("/opt/z/bin/maind\0restart\0dev\0", 29),
       {"maind", "dev"},
       std::string("maind\0dev\0", 10) + std::string(19, '\0')},
      {std::string("m\0start\0", 8), {"maind", "staging"}, std::string("maind\0s\0", 8)},
  };
  for (const Case& c : cases) {
    std::string memory = c.arguments;
    std::vector<char*> argv;
    for (std::size_t at = 0; at < memory.size(); at = memory.find('\0', at) + 1)
      argv.push_back(memory.data() + at);
    ProcessTitle(static_cast<int>(argv.size()), argv.data()).set(c.title);
    EXPECT_EQ(memory, c.shown);
  }
}

}  // namespace
}  // namespace zolmar
