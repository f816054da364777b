/*
 * Works out the proxy's directories from where its executable lies. Only the link to the
 * executable is read; no directory is checked for existence.
 */
#include "process/program_locations.hpp"

#include <system_error>

namespace zolmar {

ProgramLocations ProgramLocations::from_program_dir(const std::filesystem::path& program_dir) {
  ProgramLocations locations;
  locations.program_dir = program_dir;
  // The directory must come without a trailing slash: the parent of "/opt/p/bin/" is "/opt/p/bin",
  // not "/opt/p".
  locations.installation_dir = program_dir.parent_path();
  locations.dictionary_path = program_dir / "resources" / "dictionary";
  locations.config_dir = locations.installation_dir / "config";
  locations.certs_dir = locations.config_dir / "certs";
  return locations;
}

ProgramLocations ProgramLocations::of_running_program() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // The file name here only gives parent_path() something to strip.
  if (error)
    program = std::filesystem::current_path() / "maind";
  return from_program_dir(program.parent_path());
}

}  // namespace zolmar
