#pragma once

// Test fixture around OpenLDAP's slapd: makes a test CA and a server
// certificate for 127.0.0.1/localhost with openssl, writes a slapd.conf
// (mdb backend, memberOf overlay, a small schema with sAMAccountName), loads
// a directory of users, starts slapd on 127.0.0.1 with a free ldap:// port
// and a free ldaps:// port, adds the groups through ldapadd (slapadd
// bypasses the memberOf overlay) and stops slapd by its process id.
// Everything lives in a temporary directory removed at the end. Header-only.
//
//   zolmar::testing::SlapdServer slapd;
//   connect to 127.0.0.1:slapd.ldap_port() (plain, StartTLS) or
//   127.0.0.1:slapd.ldaps_port(), trusting slapd.ca_cert_path().
//
// The directory (base dc=example,dc=com; rootdn cn=admin,dc=example,dc=com
// with password "secret"):
//   uid=alice,ou=people    alice-pass, mail alice@example.com, in cn=vpn
//   uid=bob,ou=people      bob-pass, no mail, in no group
//   uid=twin,ou=people     twin-pass  } two entries with uid "twin"
//   uid=twin,ou=staff      twin-pass  }
//   uid=st*r,ou=people     star-pass, uid "st*r" (a literal star)
//   uid=dom\5cuser,ou=people  domuser-pass, uid "dom\user"
// Every user is an inetOrgPerson with sAMAccountName equal to its uid.
// cn=vpn,ou=groups is a groupOfNames with alice as its only member.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "support/stop_child.hpp"

namespace zolmar::testing {

struct SlapdOptions {
  // LDIF appended to the default directory before slapd starts (loaded with
  // slapadd, so no overlay runs on it).
  std::string extra_ldif;
  // Extra lines for the database section of slapd.conf ("limits ...").
  std::string extra_database_config;
};

class SlapdServer {
 public:
  static constexpr const char* BASE_DN = "dc=example,dc=com";
  static constexpr const char* ADMIN_DN = "cn=admin,dc=example,dc=com";
  static constexpr const char* ADMIN_PASSWORD = "directory-admin-pw";

  explicit SlapdServer(SlapdOptions options = {}) : options_(std::move(options)) {
    char dir_template[] = "/tmp/zolmar-slapd-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    try {
      make_certificates();
      write_config();
      load_directory();
      start();
      add_groups();
    } catch (...) {
      stop();
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      throw;
    }
  }

  ~SlapdServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  std::uint16_t ldap_port() const { return ldap_port_; }
  std::uint16_t ldaps_port() const { return ldaps_port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // CA that signed slapd's certificate.
  std::string ca_cert_path() const { return dir_ + "/ca.crt"; }
  // A second CA that signed nothing slapd uses: trusting only it must fail.
  std::string other_ca_cert_path() const { return dir_ + "/other-ca.crt"; }

  // Runs ldapadd as the rootdn over the plain port.
  void add_ldif(const std::string& ldif) {
    std::string path = dir_ + "/add-" + std::to_string(++add_count_) + ".ldif";
    write_file(path, ldif);
    run({"ldapadd", "-x", "-H", ldap_url(), "-D", ADMIN_DN, "-w", ADMIN_PASSWORD, "-f", path});
  }

  std::string ldap_url() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }

  // Starts a helper process (a TLS peer, say) with output to the fixture's
  // log; stop it with stop_process.
  pid_t start_process(const std::vector<std::string>& argv) const { return spawn(argv); }
  static void stop_process(pid_t pid) {
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // Free loopback TCP port and readiness probe, for helper processes.
  static std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(fd);
      throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
  }

  static bool accepts_connections(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  // Runs a command, output to the fixture's log; throws unless it exits 0.
  void run(const std::vector<std::string>& argv) const {
    pid_t child = spawn(argv);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("command failed: " + argv.front() + "; see " + log_path());
    }
  }

 private:
  std::string log_path() const { return dir_ + "/fixture.log"; }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out)
      throw std::runtime_error("cannot write " + path);
  }

  pid_t spawn(const std::vector<std::string>& argv) const {
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw std::runtime_error("cannot start " + argv.front());
    return child;
  }

  void make_certificates() {
    const std::string d = dir_ + "/";
    for (const char* ca : {"ca", "other-ca"}) {
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
           std::string("/CN=Zolmar Test ") + ca, "-keyout", d + ca + ".key", "-out",
           d + ca + ".crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    }
    write_file(d + "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         d + "server.key", "-out", d + "server.csr"});
    run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-days", "2", "-out", d + "server.crt", "-extfile",
         d + "server.ext"});
  }

  void write_config() {
    // An account-name attribute, so sources whose USERNAME_ATTRIBUTE is
    // sAMAccountName can be tested; its OID is under the UUID arc 2.25,
    // which anyone may use.
    write_file(dir_ + "/account.schema",
               "attributetype ( 2.25.171304652330432158315296352476102563140.1\n"
               "  NAME 'sAMAccountName'\n"
               "  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch\n"
               "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
               "objectclass ( 2.25.171304652330432158315296352476102563140.2\n"
               "  NAME 'accountNameHolder' AUXILIARY MAY sAMAccountName )\n");
    std::ostringstream conf;
    conf << "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "include /etc/ldap/schema/nis.schema\n"
         << "include " << dir_ << "/account.schema\n"
         << "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "moduleload memberof\n"
         << "pidfile " << dir_ << "/slapd.pid\n"
         << "TLSCACertificateFile " << dir_ << "/ca.crt\n"
         << "TLSCertificateFile " << dir_ << "/server.crt\n"
         << "TLSCertificateKeyFile " << dir_ << "/server.key\n"
         << "database mdb\n"
            "maxsize 104857600\n"
            "suffix \"dc=example,dc=com\"\n"
            "rootdn \"cn=admin,dc=example,dc=com\"\n"
         << "rootpw " << ADMIN_PASSWORD << "\n"
         << "directory " << dir_ << "/db\n"
         << "index objectClass,uid,memberOf eq\n"
            "overlay memberof\n"
            "access to attrs=userPassword by anonymous auth by self write by * none\n"
            "access to * by users read by * none\n"
         << options_.extra_database_config << "\n";
    write_file(dir_ + "/slapd.conf", conf.str());
    std::filesystem::create_directory(dir_ + "/db");
  }

  static std::string user(const std::string& rdn_value, const std::string& uid,
                          const std::string& ou, const std::string& password,
                          const std::string& mail) {
    std::string ldif = "dn: uid=" + rdn_value + ",ou=" + ou + ",dc=example,dc=com\n" +
                       "objectClass: inetOrgPerson\nobjectClass: accountNameHolder\n" +
                       "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\n" +
                       "sAMAccountName: " + uid + "\nuserPassword: " + password + "\n";
    if (!mail.empty())
      ldif += "mail: " + mail + "\n";
    return ldif + "\n";
  }

  void load_directory() {
    std::string ldif =
        "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
        "o: Example\ndc: example\n\n"
        "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: ou=staff,dc=example,dc=com\nobjectClass: organizationalUnit\nou: staff\n\n"
        "dn: ou=groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n";
    ldif += user("alice", "alice", "people", "alice-pass", "alice@example.com");
    ldif += user("bob", "bob", "people", "bob-pass", "");
    ldif += user("twin", "twin", "people", "twin-pass", "twin1@example.com");
    ldif += user("twin", "twin", "staff", "twin-pass", "twin2@example.com");
    ldif += user("st*r", "st*r", "people", "star-pass", "star@example.com");
    ldif += user("dom\\5cuser", "dom\\user", "people", "domuser-pass", "domuser@example.com");
    ldif += options_.extra_ldif;
    write_file(dir_ + "/base.ldif", ldif);
    run({"slapadd", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/base.ldif"});
  }

  void start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ldap_port_ = free_port();
      ldaps_port_ = free_port();
      pid_ = spawn({"slapd", "-d", "0", "-h",
                    "ldap://127.0.0.1:" + std::to_string(ldap_port_) +
                        "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/",
                    "-f", dir_ + "/slapd.conf"});
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // exited: most likely a port taken meanwhile; try others
        }
        if (accepts_connections(ldap_port_) && accepts_connections(ldaps_port_))
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop();
    }
    throw std::runtime_error("slapd did not start; see " + log_path());
  }

  void add_groups() {
    add_ldif(
        "dn: cn=vpn,ou=groups,dc=example,dc=com\n"
        "objectClass: groupOfNames\n"
        "cn: vpn\n"
        "member: uid=alice,ou=people,dc=example,dc=com\n");
  }

  void stop() { stop_child(pid_, std::chrono::seconds(5)); }

  SlapdOptions options_;
  std::string dir_;
  std::uint16_t ldap_port_ = 0;
  std::uint16_t ldaps_port_ = 0;
  pid_t pid_ = -1;
  int add_count_ = 0;
};

}  // namespace zolmar::testing
