#pragma once

#include <vector>

#include "check/check_report.hpp"
#include "config/client_config.hpp"

namespace zolmar {

// What `maind check` says of PROXY CLIENTS: one line naming the table
// ("CLIENTS: 12 entries, 3 ranges"), then a warning for each range that lies
// within another. Such a pair is served (the narrower entry wins for its
// senders), but an administrator who edits the wider entry may not expect
// that it no longer covers them. Nothing when CLIENTS is not given.
std::vector<CheckLine> clients_summary(const std::vector<ClientConfig>& clients);

}  // namespace zolmar
