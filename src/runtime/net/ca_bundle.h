// Where the CA certificates for HTTPS come from. A wheel carries its own libcurl, which knows no
// certificate location of the machine it lands on, so the runtime names the bundle file itself:
// the one SSL_CERT_FILE names, else the system bundle at the place the distribution keeps it,
// else the bundle of the Python package certifi when that is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::runtime {

// The system bundle files of the major Linux distributions, in the order they are tried.
inline constexpr std::string_view kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
    "/etc/ssl/cert.pem",                                  // Alpine, the BSDs
    "/etc/pki/tls/cacert.pem",                            // older Fedora derivatives
};

// What a lookup consults; the defaults describe this process, tests replace them.
struct CaBundleLookup {
  std::string cert_file_variable;    // the value of SSL_CERT_FILE ("" when unset)
  std::filesystem::path root = "/";  // system bundle paths are taken below this folder
  std::span<const std::string_view> system_bundles = kSystemCaBundles;
  // certifi bundle files already located (by the Python module), tried first among certifi's.
  std::vector<std::filesystem::path> certifi_bundles;
  // Installation prefixes (a virtual environment, a Python installation) whose
  // lib/python3.*/{site,dist}-packages may hold certifi.
  std::vector<std::filesystem::path> python_prefixes;
};

// The bundle file `lookup` leads to: `cert_file_variable` when not empty (even if it names no
// readable file, so that a wrong setting fails rather than being passed over); else the first
// readable regular file among `system_bundles` below `root`; else the first readable certifi
// bundle; else "" (the TLS library's own default).
std::string find_ca_bundle(const CaBundleLookup& lookup);

// The lookup of this process: SSL_CERT_FILE, the real file system, the certifi bundle noted
// with `note_certifi_bundle`, and the prefix of the running program (for the `quarn` command
// installed in an environment's bin folder, that environment).
CaBundleLookup process_ca_bundle_lookup();

// `find_ca_bundle` of `process_ca_bundle_lookup`.
std::string find_ca_bundle();

// The system bundle of this machine, "" when it has none.
std::string find_system_ca_bundle();

// The most bytes a CA bundle may hold: 16 MiB (a distribution's whole bundle is a few hundred
// kilobytes).
inline constexpr std::uint64_t kMaxCaBundleBytes = std::uint64_t{16} << 20;

// The text of the bundle file at `path`; null when it cannot be read, is not a regular file or
// holds more than kMaxCaBundleBytes. A file is read once for as long as it stays the same file
// of the same size and modification time, so runs that follow each other share one copy. Safe
// to call from any thread.
std::shared_ptr<const std::string> read_ca_bundle(const std::string& path);

// Records `path` as the bundle of an installed certifi, for `process_ca_bundle_lookup`. Safe to
// call from any thread.
void note_certifi_bundle(std::string path);

}  // namespace quarn::runtime
