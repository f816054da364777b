#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zolmar {

// What ps and top show as this process's command line (/proc/<pid>/cmdline):
// the memory that held the program's arguments, overwritten in place, so
// that a daemon started by `maind restart dev` shows as `maind dev`. The new
// arguments are cut to fit the space the old ones took.
class ProcessTitle {
 public:
  // No arguments to overwrite: set does nothing.
  ProcessTitle() = default;
  // The argument vector main received; it must stay in place.
  ProcessTitle(int argc, char** argv);

  void set(const std::vector<std::string>& arguments) const;

  // The bytes of `arguments` as the kernel shows them, each ending in a
  // zero byte, filled up with zero bytes to `size` (and cut to it).
  static std::string layout(const std::vector<std::string>& arguments, std::size_t size);

 private:
  char* begin_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zolmar
