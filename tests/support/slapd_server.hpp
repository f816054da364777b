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

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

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
    make_certificates();
    write_config();
    load_directory();
    start();
    add_groups();
  }
  ~SlapdServer() { process_.stop(std::chrono::seconds(5)); }

  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  std::uint16_t ldap_port() const { return ldap_port_; }
  std::uint16_t ldaps_port() const { return ldaps_port_; }
  pid_t pid() const { return process_.pid(); }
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

  // Runs a command, output to the fixture's log; throws unless it exits 0.
  void run(const std::vector<std::string>& argv) const {
    if (run_command(argv, log_path()) != 0) {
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
      ldap_port_ = static_cast<std::uint16_t>(unused_tcp_port());
      ldaps_port_ = static_cast<std::uint16_t>(unused_tcp_port());
      process_.start({"slapd", "-d", "0", "-h",
                      "ldap://127.0.0.1:" + std::to_string(ldap_port_) +
                          "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/",
                      "-f", dir_ + "/slapd.conf"},
                     log_path());
      // Ending at start most likely means a port was taken meanwhile: try others.
      if (process_.await_ready(
              [this] { return accepts_tcp(ldap_port_) && accepts_tcp(ldaps_port_); },
              std::chrono::seconds(15)))
        return;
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

  SlapdOptions options_;
  TemporaryDirectory home_{"slapd"};
  std::string dir_ = home_.path().string();
  std::uint16_t ldap_port_ = 0;
  std::uint16_t ldaps_port_ = 0;
  PeerProcess process_;
  int add_count_ = 0;
};

}  // namespace zolmar::testing
