#pragma once

#include <ostream>
#include <string>

#include "process/program_locations.hpp"

namespace zolmar {

// `maind check [environment]`: reads the environment's configuration as
// start does, then probes every dependency it names, writing one line per
// probe to `out` as it ends. Writes no log file and opens no port for longer
// than the probe of it. Returns 0 when every probe passed, 1 when the
// configuration is refused or a probe failed.
int check_configuration(const ProgramLocations& locations, const std::string& env,
                        std::ostream& out);

}  // namespace zolmar
