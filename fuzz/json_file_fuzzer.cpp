// The content of a JSON file read by load_json_file (configuration, hosts).
//
// Property: load_json_file either gives the JSON value or throws
// ConfigException. A value equals what the JSON parser makes of the text; a
// refusal of text that is not JSON names a line of the file (1 up to the
// number of newlines plus one). The input goes to a memory file, reached
// through /proc/self/fd, so nothing is written to disk.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/json_file_reader.hpp"
#include "fuzz_target.hpp"

using namespace zolmar;
using zolmar::fuzzing::fail;

namespace {

int memory_file() {
  static const int fd = [] {
    int created = memfd_create("zolmar-json-fuzz", 0);
    if (created < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return created;
  }();
  return fd;
}

void write_all(int fd, std::string_view text) {
  if (ftruncate(fd, 0) != 0)
    fail("ftruncate failed");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote <= 0)
      fail("pwrite failed");
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  const int fd = memory_file();
  write_all(fd, text);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  ConfigJson expected = ConfigJson::parse(text, nullptr, /*allow_exceptions=*/false);
  try {
    ConfigJson value = load_json_file(path);
    if (expected.is_discarded() || value != expected)
      fail("value differs from the parser's");
  } catch (const ConfigException& error) {
    if (!expected.is_discarded())
      fail("valid JSON refused");
    const std::string_view message = error.what();
    constexpr std::string_view marker = "Error occurred in line: ";
    const auto at = message.rfind(marker);
    if (at == std::string_view::npos)
      fail("refusal does not name a line");
    std::size_t line = 0;
    std::size_t i = at + marker.size();
    while (i < message.size() && message[i] >= '0' && message[i] <= '9' && line < 1000000000)
      line = line * 10 + static_cast<std::size_t>(message[i++] - '0');
    if (message.substr(i) != ".")
      fail("refusal does not end with the line number");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (line < 1 || line > lines)
      fail("refusal names a line outside the file");
  }
  return 0;
}
