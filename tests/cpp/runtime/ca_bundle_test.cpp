// The CA bundle lookup order, on a fake file system root: SSL_CERT_FILE, then the system
// bundles in their order, then certifi's bundle (noted, then found below a Python prefix); and
// reading a bundle once per version of its file.
#include "runtime/net/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarn_ca_bundle_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the file `relative` below the fake root and returns its full path.
  std::string make_file(const std::string& relative) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
    return path.string();
  }

  CaBundleLookup lookup() const {
    CaBundleLookup lookup;
    lookup.root = root_;
    return lookup;
  }

  fs::path root_;
};

TEST_F(CaBundleTest, FirstExistingEntryWinsInOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // below the fake root
    const char* expected;            // below the fake root; "" for none
  };
  const std::string certifi = "env/lib/python3.12/site-packages/certifi/cacert.pem";
  const Row rows[] = {
      {"nothing anywhere", {}, ""},
      {"debian", {"etc/ssl/certs/ca-certificates.crt"}, "etc/ssl/certs/ca-certificates.crt"},
      {"fedora", {"etc/pki/tls/certs/ca-bundle.crt"}, "etc/pki/tls/certs/ca-bundle.crt"},
      {"opensuse", {"etc/ssl/ca-bundle.pem"}, "etc/ssl/ca-bundle.pem"},
      {"alpine without the debian-style file", {"etc/ssl/cert.pem"}, "etc/ssl/cert.pem"},
      {"arch",
       {"etc/ca-certificates/extracted/tls-ca-bundle.pem"},
       "etc/ca-certificates/extracted/tls-ca-bundle.pem"},
      {"earlier system entry first",
       {"etc/ssl/cert.pem", "etc/pki/tls/certs/ca-bundle.crt"},
       "etc/pki/tls/certs/ca-bundle.crt"},
      {"system bundle before certifi", {certifi, "etc/ssl/ca-bundle.pem"}, "etc/ssl/ca-bundle.pem"},
      {"certifi when no system bundle", {certifi}, certifi.c_str()},
      {"dist-packages too",
       {"env/lib/python3.11/dist-packages/certifi/cacert.pem"},
       "env/lib/python3.11/dist-packages/certifi/cacert.pem"},
      {"a folder where a bundle belongs is passed over",
       {"etc/ssl/certs/ca-certificates.crt/inner", "etc/ssl/cert.pem"},
       "etc/ssl/cert.pem"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const std::string& file : row.files) {
      make_file(file);
    }
    CaBundleLookup search = lookup();
    search.python_prefixes = {root_ / "missing", root_ / "env"};
    std::string expected = *row.expected == '\0' ? "" : (root_ / row.expected).string();
    EXPECT_EQ(find_ca_bundle(search), expected);
  }
}

TEST_F(CaBundleTest, VariableWinsEvenOverAMissingFile) {
  make_file("etc/ssl/certs/ca-certificates.crt");
  CaBundleLookup search = lookup();
  search.cert_file_variable = (root_ / "nowhere.pem").string();
  // A wrong setting must make TLS fail, not fall back to another bundle silently.
  EXPECT_EQ(find_ca_bundle(search), search.cert_file_variable);
}

TEST_F(CaBundleTest, NotedCertifiBundleBeforeThoseBelowPrefixes) {
  std::string noted = make_file("module/certifi/cacert.pem");
  make_file("env/lib/python3.12/site-packages/certifi/cacert.pem");
  CaBundleLookup search = lookup();
  search.certifi_bundles = {root_ / "gone/cacert.pem", noted};
  search.python_prefixes = {root_ / "env"};
  EXPECT_EQ(find_ca_bundle(search), noted);
}

TEST_F(CaBundleTest, ProcessLookupReadsTheVariableAndTheNotedBundle) {
  std::string noted = make_file("certifi/cacert.pem");
  const char* before = std::getenv("SSL_CERT_FILE");
  std::string saved = before == nullptr ? "" : before;
  note_certifi_bundle(noted);
  ::setenv("SSL_CERT_FILE", "/some/file.pem", 1);
  CaBundleLookup process = process_ca_bundle_lookup();
  before == nullptr ? ::unsetenv("SSL_CERT_FILE") : ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  note_certifi_bundle("");
  EXPECT_EQ(process.cert_file_variable, "/some/file.pem");
  EXPECT_EQ(process.root, fs::path("/"));
  ASSERT_EQ(process.certifi_bundles.size(), 1u);
  EXPECT_EQ(process.certifi_bundles[0], noted);
  // The test program's own prefix: the folder above the one holding it.
  ASSERT_EQ(process.python_prefixes.size(), 1u);
  EXPECT_EQ(process.python_prefixes[0],
            fs::canonical("/proc/self/exe").parent_path().parent_path());
}

TEST_F(CaBundleTest, ABundleIsReadAgainOnlyWhenItsFileChanges) {
  std::string path = make_file("bundle.pem");
  std::shared_ptr<const std::string> first = read_ca_bundle(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(read_ca_bundle(path), first);  // the same file: the same copy

  // Rewritten with text of the same size: told apart by its modification time.
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\r";
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  std::shared_ptr<const std::string> second = read_ca_bundle(path);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, "-----BEGIN CERTIFICATE-----\r");
  EXPECT_EQ(*first, "-----BEGIN CERTIFICATE-----\n");  // a client holding the old one keeps it

  // Another file is read, and a file that went away is not served from memory.
  std::string other = make_file("other.pem");
  EXPECT_NE(read_ca_bundle(other), second);
  fs::remove(other);
  EXPECT_EQ(read_ca_bundle(other), nullptr);
  EXPECT_EQ(read_ca_bundle((root_ / "missing.pem").string()), nullptr);

  // A directory or a fifo named as the bundle (SSL_CERT_FILE) is no bundle, and waits for no
  // writer.
  EXPECT_EQ(read_ca_bundle(root_.string()), nullptr);
  const fs::path fifo = root_ / "bundle.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_ca_bundle(fifo.string()), nullptr);
}

}  // namespace
}  // namespace quarn::runtime
