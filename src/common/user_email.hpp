#pragma once

#include <optional>
#include <string>

namespace zolmar {

// The user's e-mail as a primary source found it: a text (possibly empty) or
// absent. Absent and empty stay distinct up to the service request, where
// they become JSON null and "".
using UserEmail = std::optional<std::string>;

}  // namespace zolmar
