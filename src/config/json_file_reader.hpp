#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/abstract_config_parser.hpp"

namespace zolmar {

// Reads the JSON value of the file at `file_path` (member order kept).
// ConfigException "File: {path} not found." when there is no file there,
// "Cannot read file: {path}." when it cannot be read, and
// "Cannot decode {file name} file. Make sure it is in proper JSON format.
// Error occurred in line: {n}." (n counted from 1) when it is not JSON.
ConfigJson load_json_file(const std::filesystem::path& file_path);

// "{filename}_staging.json" / "{filename}_dev.json" for the environments
// staging and dev, "{filename}.json" for any other (the empty text included).
std::string env_file_name(std::string_view env, std::string_view filename);

// load_json_file of env_file_name(env, filename) inside dir_path.
ConfigJson load_json_env_file_from_dir(std::string_view env, const std::filesystem::path& dir_path,
                                       std::string_view filename);

}  // namespace zolmar
