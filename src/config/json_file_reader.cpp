#include "config/json_file_reader.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/exceptions.hpp"

namespace zolmar {
namespace {

// The parser reports the byte it stopped at (counted from 1, one past the
// end for a truncated file); the line is one more than the newlines before it.
std::size_t line_of_byte(const std::string& text, std::size_t byte) {
  std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
}

// Finds where the parser gives up on text that is not JSON. A syntax error
// and a number too large for a double (out_of_range, not parse_error, when
// the parser throws) both end up here, so both get a line.
class ErrorLocator : public nlohmann::json_sax<ConfigJson> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const ConfigJson::exception&) override {
    position_ = position;
    return false;
  }

  std::size_t position() const { return position_; }

 private:
  std::size_t position_ = 0;
};

std::size_t error_position(const std::string& text) {
  ErrorLocator locator;
  ConfigJson::sax_parse(text, &locator);
  return locator.position();
}

}  // namespace

ConfigJson load_json_file(const std::filesystem::path& file_path) {
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) {
    throw ConfigException("File: " + file_path.string() + " not found.");
  }
  // A directory opens fine and fails only when read; refuse it up front.
  std::ifstream in;
  if (!std::filesystem::is_directory(file_path, ec))
    in.open(file_path, std::ios::binary);
  if (!in.is_open())
    throw ConfigException("Cannot read file: " + file_path.string() + ".");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    throw ConfigException("Cannot read file: " + file_path.string() + ".");
  ConfigJson value = ConfigJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded())
    return value;
  throw ConfigException("Cannot decode " + file_path.filename().string() +
                        " file. Make sure it is in proper JSON format. Error occurred in line: " +
                        std::to_string(line_of_byte(text, error_position(text))) + ".");
}

std::string env_file_name(std::string_view env, std::string_view filename) {
  std::string name(filename);
  if (env == "staging" || env == "dev")
    name += "_" + std::string(env);
  return name + ".json";
}

ConfigJson load_json_env_file_from_dir(std::string_view env, const std::filesystem::path& dir_path,
                                       std::string_view filename) {
  return load_json_file(dir_path / env_file_name(env, filename));
}

}  // namespace zolmar
