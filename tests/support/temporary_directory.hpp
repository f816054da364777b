#pragma once

// A directory under /tmp for one peer's configuration, data and output,
// removed with everything in it at the end. Header-only.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zolmar::testing {

class TemporaryDirectory {
 public:
  // `/tmp/zolmar-<name>-XXXXXX`
  explicit TemporaryDirectory(const std::string& name) {
    std::string path = "/tmp/zolmar-" + name + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr)
      throw std::runtime_error(name + ": mkdtemp failed");
    path_ = path;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zolmar::testing
