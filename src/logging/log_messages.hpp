#pragma once

#include "logging/logger.hpp"

namespace zolmar {

// The built-in message catalogue handed to Logger::init: top-level texts and
// the groups "zolmar", "ldap" and "radius", each mapping a key to a text with
// {name} placeholders. Built once, on first use; read-only afterwards.
const LogCatalogue& log_messages();

}  // namespace zolmar
