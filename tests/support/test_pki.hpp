#pragma once

// Certificates for TLS listener tests, made with the openssl command in a
// temporary directory (removed at the end). Header-only.
//
//   ca.pem / ca.key            the CA the listener trusts for clients
//   server.pem / server.key    CN radius-server, IP SAN 127.0.0.1, from ca
//   client.pem / client.key    CN gateway-1, DNS SAN gateway-1.example.net, from ca
//   client2.pem / client2.key  CN gateway-2, DNS SAN gateway-2.example.net, from ca
//   foreign.pem / foreign.key  like client, issued by another CA (other-ca.pem)
//   expired.pem / expired.key  like client, valid only in January 2020

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zolmar::testing {

class TestPki {
 public:
  TestPki() {
    char dir_template[] = "/tmp/zolmar-pki-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    std::ofstream(dir_ / "make.sh") << script();
    const std::string command = "cd '" + dir_.string() + "' && sh make.sh";
    if (std::system(command.c_str()) != 0) {
      remove();
      throw std::runtime_error("openssl could not make the test certificates");
    }
  }
  ~TestPki() { remove(); }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // "<dir>/<name>.pem" and "<dir>/<name>.key".
  std::string pem(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

 private:
  void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // `openssl x509` cannot date a certificate in the past: `openssl ca` with
  // -startdate/-enddate can, so every leaf is issued that way.
  static std::string script() {
    return R"(set -e
ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.pem" -subj "/CN=$2" -days 3650 2>/dev/null
  mkdir -p "$1.d/new"; : > "$1.d/index.txt"; echo 01 > "$1.d/serial"
  printf "%s\n" "[ca]" "default_ca = this" "[this]" "database = $1.d/index.txt" \
    "new_certs_dir = $1.d/new" "serial = $1.d/serial" "default_md = sha256" "policy = any" \
    "copy_extensions = copy" "unique_subject = no" "[any]" "commonName = supplied" > "$1.cnf"
}
leaf() {
  issuer=$1; name=$2; cn=$3; san=$4; shift 4
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" \
    -out "$name.csr" -subj "/CN=$cn" -addext "subjectAltName=$san" 2>/dev/null
  openssl ca -batch -notext -config "$issuer.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
    -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}
ca ca "Test RADIUS CA"
ca other-ca "Other CA"
leaf ca server radius-server "IP:127.0.0.1" -days 3650
leaf ca client gateway-1 "DNS:gateway-1.example.net" -days 3650
leaf ca client2 gateway-2 "DNS:gateway-2.example.net" -days 3650
leaf other-ca foreign gateway-1 "DNS:gateway-1.example.net" -days 3650
leaf ca expired gateway-1 "DNS:gateway-1.example.net" -startdate 20200101000000Z -enddate 20200201000000Z
)";
  }

  std::filesystem::path dir_;
};

}  // namespace zolmar::testing
