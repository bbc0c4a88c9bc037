// The CA bundle lookup: the environment, the distribution's system bundle, certifi's.
#include "runtime/net/ca_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "support/file_read.h"

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;

std::mutex certifi_mutex;
std::string noted_certifi_bundle;  // guarded by certifi_mutex

bool is_readable_file(const fs::path& path) {
  // The error_code overload turns a missing file or a failed lookup into false instead of an
  // exception. A readable folder is turned down as well.
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

// certifi's bundle below `prefix`, from the first Python version folder (in name order) that
// has one.
std::string certifi_below(const fs::path& prefix) {
  std::error_code error;
  std::vector<fs::path> versions;
  // A missing lib folder sets `error`, so the loop body does not run. A failure while stepping
  // ends the loop and keeps the versions found so far.
  for (fs::directory_iterator it(prefix / "lib", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("python3")) {
      versions.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. It compares text, not
  // version numbers: python3.10 comes before python3.9.
  std::sort(versions.begin(), versions.end());
  for (const fs::path& version : versions) {
    for (const char* packages : {"site-packages", "dist-packages"}) {
      fs::path bundle = version / packages / "certifi" / "cacert.pem";
      if (is_readable_file(bundle)) {
        return bundle.string();
      }
    }
  }
  return "";
}

// The bundle read last, and which version of which file it was read from.
struct ReadBundle {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  std::shared_ptr<const std::string> text;
};

std::mutex read_bundle_mutex;
ReadBundle read_bundle;  // guarded by read_bundle_mutex

// `read.text` is null until a first read succeeds, so an empty record matches nothing. A file
// swapped in by rename shows up by its inode, one rewritten in place by its size or modification
// time.
bool same_file_version(const ReadBundle& read, const std::string& path, const struct stat& info) {
  return read.text && read.path == path && read.device == info.st_dev &&
         read.inode == info.st_ino && read.size == info.st_size &&
         read.modified.tv_sec == info.st_mtim.tv_sec &&
         read.modified.tv_nsec == info.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<const std::string> read_ca_bundle(const std::string& path) {
  struct stat info {};
  // The stat comes before the read on purpose. If the file changes in between, newer text is
  // stored under the older stamp, and the next call sees a mismatch and reads again; the other
  // order could keep stale text.
  if (::stat(path.c_str(), &info) != 0) {
    return nullptr;
  }
  {
    // Held for the comparison alone, so a slow read does not block other threads. Two threads may
    // therefore both read the file, and the later one's copy stays in the record.
    std::lock_guard lock(read_bundle_mutex);
    if (same_file_version(read_bundle, path, info)) {
      return read_bundle.text;
    }
  }
  Result<std::string> contents = read_whole_file(path, kMaxCaBundleBytes);
  if (!contents.ok()) {
    return nullptr;
  }
  auto text = std::make_shared<const std::string>(std::move(contents.value()));
  std::lock_guard lock(read_bundle_mutex);
  // There is one slot, so calls alternating between two paths read each time. Callers still
  // holding the replaced text keep it alive through their own pointer.
  read_bundle = ReadBundle{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, text};
  return text;
}

std::string find_ca_bundle(const CaBundleLookup& lookup) {
  if (!lookup.cert_file_variable.empty()) {
    return lookup.cert_file_variable;
  }
  for (std::string_view system : lookup.system_bundles) {
    // Joining an absolute path would discard `root`, hence relative_path: root /tmp/r with
    // /etc/ssl/cert.pem gives /tmp/r/etc/ssl/cert.pem.
    fs::path path = lookup.root / fs::path(system).relative_path();
    if (is_readable_file(path)) {
      return path.string();
    }
  }
  for (const fs::path& bundle : lookup.certifi_bundles) {
    if (is_readable_file(bundle)) {
      return bundle.string();
    }
  }
  for (const fs::path& prefix : lookup.python_prefixes) {
    if (std::string bundle = certifi_below(prefix); !bundle.empty()) {
      return bundle;
    }
  }
  return "";
}

CaBundleLookup process_ca_bundle_lookup() {
  CaBundleLookup lookup;
  // A variable set to nothing ends up like an unset one: the text stays empty and find_ca_bundle
  // moves on to the system bundles.
  if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr) {
    lookup.cert_file_variable = named;
  }
  {
    std::lock_guard lock(certifi_mutex);
    if (!noted_certifi_bundle.empty()) {
      lookup.certifi_bundles.push_back(noted_certifi_bundle);
    }
  }
  // The program's own file: <prefix>/bin/quarn for the command installed by pip.
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) {
    // The first parent_path drops the program name, the second its folder: /venv/bin/quarn gives
    // /venv/bin, then /venv.
    lookup.python_prefixes.push_back(program.parent_path().parent_path());
  }
  return lookup;
}

std::string find_ca_bundle() {
  return find_ca_bundle(process_ca_bundle_lookup());
}

std::string find_system_ca_bundle() {
  // A default lookup has no variable and no certifi candidates, which leaves the system bundles.
  CaBundleLookup lookup;
  return find_ca_bundle(lookup);
}

void note_certifi_bundle(std::string path) {
  std::lock_guard lock(certifi_mutex);
  noted_certifi_bundle = std::move(path);
}

}  // namespace quarn::runtime
