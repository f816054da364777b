/*
 * Loads X.509 certificates with OpenSSL. A file goes through a check of its name, a read of all
 * its bytes and a PEM parse from memory. The directory loader does this for each entry and skips
 * those that fail the first or last step, while read failures reach the caller. Parse messages
 * come from OpenSSL's per-thread error queue, which is why it is cleared around its use.
 */
#include "auth/sources/file_utils.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "logging/logger.hpp"

namespace zolmar {

namespace {

const Logger& log() {
  static const Logger logger("zolmar.src.utils.file_utils");
  return logger;
}

// The full path must match "^.+[.](cer|crt|pem)$": at least one character
// (not a line break) before a lower-case .cer, .crt or .pem.
bool has_cert_extension(const std::filesystem::path& path) {
  const std::string text = path.string();
  // The length is that of the whole path: ".pem" alone has 4 characters and is refused, while
  // "certs/.pem" has 10 and passes.
  if (text.size() < 5 || text.find_first_of("\r\n") != std::string::npos)
    return false;
  const std::string_view suffix = std::string_view(text).substr(text.size() - 4);
  return suffix == ".cer" || suffix == ".crt" || suffix == ".pem";
}

std::string read_file(const std::filesystem::path& path) {
  std::error_code status_error;
  // Opening a directory as a stream can succeed on some platforms, so it is ruled out first. A
  // failed status query does not throw here; the open below then reports the problem.
  if (std::filesystem::is_directory(path, status_error)) {
    throw std::filesystem::filesystem_error("Cannot read certificate file", path,
                                            std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Cannot open certificate file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::filesystem::filesystem_error("Cannot read certificate file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

std::string openssl_error_text() {
  // Takes the oldest queued error, then drops the rest so that they cannot turn up in a later
  // message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "no PEM certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

X509Certificate FileUtils::load_cert_from_file(const std::filesystem::path& file_path) {
  if (!has_cert_extension(file_path)) {
    throw CertFileExtensionError("Certificate file " + file_path.string() +
                                 " does not end in .cer, .crt or .pem");
  }
  std::string bytes = read_file(file_path);
  // Removes what earlier OpenSSL calls on this thread left behind, so that the error text belongs
  // to this parse.
  ERR_clear_error();
  // The BIO reads from `bytes` without copying, so the string must outlive it; declared earlier,
  // it is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
  if (!bio)
    throw CertParseError(openssl_error_text());
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr)
    throw CertParseError(openssl_error_text());
  // The shared pointer takes over the only reference and frees it with X509_free.
  return X509Certificate(certificate, &X509_free);
}

std::vector<X509Certificate> FileUtils::load_certs_from_directory(
    const std::filesystem::path& dir_path) {
  std::vector<X509Certificate> certificates;
  for (const auto& entry : std::filesystem::directory_iterator(dir_path)) {
    const std::string file_name = entry.path().filename().string();
    try {
      certificates.push_back(load_cert_from_file(dir_path / entry.path().filename()));
    } catch (const CertFileExtensionError&) {
      log().warning("ldap.invalidCertFileExtension", {{"file_name", file_name}});
    } catch (const CertParseError& error) {
      log().warning("ldap.cannotReadCertFile", {{"file_name", file_name}, {"error", error}});
    }
  }
  if (certificates.empty())
    log().warning("ldap.noValidCerts", {{"dir_path", dir_path.string()}});
  return certificates;
}

}  // namespace zolmar
