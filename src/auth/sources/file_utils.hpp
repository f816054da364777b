#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/named_error.hpp"

namespace zolmar {

// One X.509 certificate, shared read-only once loaded.
using X509Certificate = std::shared_ptr<X509>;

// A file offered as a CA certificate whose name does not end in .cer, .crt
// or .pem (lower case).
using CertFileExtensionError = platform::NamedErrorOf<"CertFileExtensionError">;

// A file whose bytes hold no PEM certificate; the text is the parser's.
using CertParseError = platform::NamedErrorOf<"CertParseError">;

// Loading of the CA certificates that LDAP sources trust.
class FileUtils {
 public:
  // Every certificate of the directory's .cer, .crt and .pem files, in the
  // order the file system lists them, the first one of each file. Other
  // files and files without a PEM certificate are skipped with a warning;
  // a warning also says when nothing was loaded. A file that cannot be read
  // (a sub-directory named like a certificate, no read permission) or a path
  // that is not a directory throws std::filesystem::filesystem_error.
  static std::vector<X509Certificate> load_certs_from_directory(
      const std::filesystem::path& dir_path);

  // The first PEM certificate of the file. Throws CertFileExtensionError,
  // CertParseError, or std::filesystem::filesystem_error when the file
  // cannot be read.
  static X509Certificate load_cert_from_file(const std::filesystem::path& file_path);
};

}  // namespace zolmar
