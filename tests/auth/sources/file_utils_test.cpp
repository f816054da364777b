/*
 * Checks which certificate files are loaded, which are skipped with a logged warning and which
 * conditions throw. The suite creates two self-signed certificates once, in a temporary directory,
 * and the tests build their own subdirectories beside them from copies of those files. Skipped
 * files are checked through the shared log capture, which is cleared before each test.
 */
#include "auth/sources/file_utils.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"

namespace zolmar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

class FileUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::instance();
    // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char dir_template[] = "/tmp/zolmar-certs-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root = dir_template;
    for (const char* name : {"first", "second"}) {
      std::string command =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
          " -keyout " + root + "/" + name + ".key -out " + root + "/" + name +
          ".pem >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root); }
  void SetUp() override { LogCapture::instance().clear(); }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // loader opens the file.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static X509Certificate cert(const char* name) {
    return FileUtils::load_cert_from_file(root + "/" + name + ".pem");
  }
  static std::size_t warnings(std::string_view part) {
    return LogCapture::instance().matching(part).size();
  }

  static inline std::string root;
};

TEST_F(FileUtilsTest, LoadsTheFirstCertificateOfEachValidFile) {
  fs::path dir = root + "/mixed";
  fs::create_directory(dir);
  write(dir / "one.pem", read(root + "/first.pem"));
  // Two certificates in one file: only the first counts.
  write(dir / "bundle.crt", read(root + "/second.pem") + read(root + "/first.pem"));
  write(dir / "upper.PEM", read(root + "/first.pem"));
  write(dir / "notes.txt", "not a certificate");
  // Has a valid extension and PEM markers, but AAAA decodes to three zero bytes, so it gets past
  // the extension check and fails in parsing.
  write(dir / "broken.cer", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  auto certs = FileUtils::load_certs_from_directory(dir);

  ASSERT_EQ(certs.size(), 2u);
  // Directory order is unspecified, so matches are counted instead of comparing by index. Taking
  // both certificates of bundle.crt would make firsts 2.
  int firsts = 0, seconds = 0;
  for (const auto& loaded : certs) {
    firsts += X509_cmp(loaded.get(), cert("first").get()) == 0;
    seconds += X509_cmp(loaded.get(), cert("second").get()) == 0;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(seconds, 1);
  for (const char* refused : {"upper.PEM", "notes.txt"}) {
    EXPECT_EQ(warnings("Error when loading certificates. Cert file: " + std::string(refused) +
                       " has an incorrect extension, it will be omitted. Valid extensions are: "
                       ".cer, .crt, .pem."),
              1u)
        << refused;
  }
  EXPECT_EQ(warnings("Could not read cert file: broken.cer. It will be omitted. Ensure this "
                     "certificate is in valid PEM format. Error: "),
            1u);
  EXPECT_EQ(warnings("No valid certs"), 0u);
}

TEST_F(FileUtilsTest, DirectoryWithoutValidCertificates) {
  for (const char* content : {"", "only.txt"}) {
    // The name's length keeps the directories apart: "only.txt" has 8 characters and gives none-8.
    fs::path dir = root + "/none-" + std::to_string(std::string(content).size());
    fs::create_directory(dir);
    if (*content)
      write(dir / content, "text");
    LogCapture::instance().clear();
    EXPECT_TRUE(FileUtils::load_certs_from_directory(dir).empty());
    EXPECT_EQ(warnings("No valid certs were found under path: " + dir.string() +
                       ". Certs will be omitted in SSL/TLS connection."),
              1u);
  }
}

TEST_F(FileUtilsTest, UnreadableEntriesAndMissingDirectoriesThrow) {
  fs::path dir = root + "/unreadable";
  // A directory with a certificate's extension passes the name check but cannot be read as a file.
  // That throws, whereas the unparsable broken.cer above is only skipped.
  fs::create_directories(dir / "looks-like.pem");
  EXPECT_THROW(FileUtils::load_certs_from_directory(dir), fs::filesystem_error);
  EXPECT_THROW(FileUtils::load_certs_from_directory(root + "/missing"), fs::filesystem_error);
  EXPECT_THROW(FileUtils::load_certs_from_directory(root + "/first.pem"), fs::filesystem_error);
  // Loading a single file throws on a wrong extension, where the directory loader only warns.
  EXPECT_THROW(FileUtils::load_cert_from_file(root + "/first.key"), CertFileExtensionError);
}

}  // namespace
}  // namespace zolmar
