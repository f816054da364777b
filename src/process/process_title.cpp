#include "process/process_title.hpp"

#include <cstring>

namespace zolmar {

ProcessTitle::ProcessTitle(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0])
    return;
  // Only arguments that follow one another in memory, as the kernel lays
  // them out, make one area that can be written over.
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc && argv[i] == end; ++i)
    end = argv[i] + std::strlen(argv[i]) + 1;
  begin_ = argv[0];
  size_ = static_cast<std::size_t>(end - argv[0]);
}

std::string ProcessTitle::layout(const std::vector<std::string>& arguments, std::size_t size) {
  std::string bytes;
  for (const std::string& argument : arguments) {
    bytes += argument;
    bytes += '\0';
  }
  bytes.resize(size, '\0');
  // The last byte stays zero: the kernel reads a last byte that is not as a
  // title that runs on into the environment.
  if (size > 0)
    bytes.back() = '\0';
  return bytes;
}

void ProcessTitle::set(const std::vector<std::string>& arguments) const {
  if (!begin_)
    return;
  const std::string bytes = layout(arguments, size_);
  std::memcpy(begin_, bytes.data(), bytes.size());
}

}  // namespace zolmar
