#pragma once

// Debian's PAM RADIUS module driven by pamtester, as a Linux host that logs
// its users in over RADIUS does it: the user types the password at
// "Password:", then the answer to whatever an Access-Challenge asks.
// Header-only.
//
// PAM reads service files from /etc/pam.d only, so each client writes one of
// its own there (a name no other file has) and removes it when destroyed;
// the module's server list lives in a temporary directory.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/maind_runner.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

class PamRadiusClient {
 public:
  // Why the client cannot run on this machine; nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0)
      return "PAM service files can only be written by root";
    if (run_program({"sh", "-c", "ls /lib/*/security/pam_radius_auth.so"}).status != 0)
      return "pam_radius_auth.so is not installed (libpam-radius-auth)";
    if (run_program({"sh", "-c", "command -v pamtester"}).status != 0)
      return "pamtester is not installed";
    return std::nullopt;
  }

  // Asks the RADIUS server on 127.0.0.1:`port`, waiting `timeout_seconds`
  // for each answer.
  PamRadiusClient(std::uint16_t port, const std::string& secret, int timeout_seconds = 30)
      : service_("zolmar-pam-" + std::to_string(::getpid()) + "-" + std::to_string(++count())) {
    const std::string servers = directory_ / "pam_radius_auth.conf";
    std::ofstream(servers) << "127.0.0.1:" << port << " " << secret << " " << timeout_seconds
                           << "\n";
    std::filesystem::permissions(
        servers, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(service_file()) << "auth required pam_radius_auth.so conf=" << servers
                                  << " debug\naccount required pam_permit.so\n";
  }
  ~PamRadiusClient() {
    std::error_code ignored;
    std::filesystem::remove(service_file(), ignored);
  }
  PamRadiusClient(const PamRadiusClient&) = delete;
  PamRadiusClient& operator=(const PamRadiusClient&) = delete;

  struct Login {
    bool succeeded = false;
    // Everything the user was shown: the prompts and the outcome.
    std::string seen;
  };

  // `user` logs in typing `answers`, one per prompt.
  Login login(const std::string& user, const std::vector<std::string>& answers) const {
    std::string typed;
    for (const auto& answer : answers)
      typed += answer + "\n";
    const auto run = run_program({"pamtester", "-v", service_, user, "authenticate"}, {}, typed);
    Login login;
    login.seen = run.standard_output + run.standard_error;
    login.succeeded =
        run.status == 0 && login.seen.find("successfully authenticated") != std::string::npos;
    return login;
  }

 private:
  std::string service_file() const { return "/etc/pam.d/" + service_; }

  static int& count() {
    static int made = 0;
    return made;
  }

  TemporaryDirectory directory_{"pam-radius"};
  // Unique on the machine while the process lives. Lower case only: PAM
  // looks the service up in lower case.
  std::string service_;
};

}  // namespace zolmar::testing
