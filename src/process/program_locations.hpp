#pragma once

#include <filesystem>

namespace zolmar {

// Where the proxy finds its files. The program directory holds the
// executable and resources/; its parent, the installation directory, holds
// config/ (with certs/) and logs/.
struct ProgramLocations {
  std::filesystem::path program_dir;
  std::filesystem::path installation_dir;
  std::filesystem::path dictionary_path;
  std::filesystem::path config_dir;
  std::filesystem::path certs_dir;

  static ProgramLocations from_program_dir(const std::filesystem::path& program_dir);
  // The directory of the running executable (symbolic links resolved).
  static ProgramLocations of_running_program();
};

}  // namespace zolmar
