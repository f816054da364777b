#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace zolmar {

// One setting that weakens what the proxy protects. `server_name` is empty
// for settings of the whole proxy.
struct SettingWarning {
  std::string server_name;
  std::string text;
};

// The settings of `config` that are accepted but unsafe, in file order:
// PROXY first, then each server, then the auth-source sections. Start-up
// logs each as a warning.
std::vector<SettingWarning> insecure_settings(const Config& config);

}  // namespace zolmar
