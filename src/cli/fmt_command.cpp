// `quarn fmt [--check] [--diff] PATH...`: rewrites programs in the canonical layout. A directory
// stands for every `*.qn` file below it (symbolic links are not followed), in sorted order; `-`
// formats standard input to standard output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/commands.h"
#include "cli/unified_diff.h"
#include "syntax/formatter.h"
#include "syntax/render.h"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;

struct FmtMode {
  bool check = false;  // report files that would change, change nothing
  bool diff = false;   // print what would change, change nothing
};

// The files `path` names: itself, or the `*.qn` files below a directory in sorted order.
Result<std::vector<std::string>> expand_path(const std::string& path) {
  std::error_code error;
  if (path == "-" || !fs::is_directory(path, error)) {
    return std::vector<std::string>{path};
  }
  std::vector<std::string> files;
  fs::recursive_directory_iterator walk(path, fs::directory_options::none, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    // Links are not followed: formatting a folder never writes outside it.
    if (entry.path().extension() == ".qn" && fs::is_regular_file(entry.symlink_status(error))) {
      files.push_back(entry.path().string());
    }
  }
  if (error) {
    return Failure{"cannot read `" + path + "`: " + error.message()};
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Writes all of `text` to `fd`; false on an error.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Replaces the contents of `path` with `text` through a new temporary file beside it (created
// exclusively, so nothing already at that name is followed or overwritten), renamed over the
// original: a failed write never leaves half a program behind. A symbolic link is written
// through to its target, whose permissions the new file takes over.
Result<bool> write_file(const std::string& path, const std::string& text) {
  std::error_code error;
  fs::path target = fs::is_symlink(path, error) ? fs::canonical(path, error) : fs::path(path);
  if (error) {
    return Failure{"cannot write `" + path + "`: " + error.message()};
  }
  std::string temporary = target.string() + ".fmt-XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return Failure{"cannot write `" + path + "`: " + std::strerror(errno)};
  }
  bool written = write_all(fd, text);
  int saved_errno = errno;
  written = ::close(fd) == 0 && written;
  if (written) {
    fs::permissions(temporary, fs::status(target, error).permissions(), error);
    fs::rename(temporary, target, error);
  }
  if (!written || error) {
    std::string why = error ? error.message() : std::strerror(saved_errno);
    fs::remove(temporary, error);
    return Failure{"cannot write `" + path + "`: " + why};
  }
  return true;
}

// Formats one file; returns its exit status.
int format_file(const std::string& path, const FmtMode& mode) {
  Result<SourceFile> file = read_source_file(path);
  if (!file.ok()) {
    print_error("quarn fmt: " + file.failure().message);
    return kExitUsage;
  }
  const SourceFile& source = file.value();
  syntax::FormatResult result = syntax::format_source(source.text);
  if (!result.formatted()) {
    print_error(syntax::render_diagnostics(result.diagnostics, source.text, source.name) +
                "quarn fmt: " + source.name + " has syntax errors; not formatted");
    return kExitFailure;
  }
  bool changes = result.text != source.text;
  if (mode.diff) {
    print(unified_diff(source.text, result.text, source.name));
  }
  if (mode.check) {
    if (changes) {
      print("would reformat " + source.name + "\n");
    }
    return changes ? kExitFailure : kExitOk;
  }
  if (mode.diff) {
    return kExitOk;
  }
  if (path == "-") {
    print(result.text);
    return kExitOk;
  }
  if (changes) {
    Result<bool> written = write_file(path, result.text);
    if (!written.ok()) {
      print_error("quarn fmt: " + written.failure().message);
      return kExitFailure;
    }
    print("reformatted " + source.name + "\n");
  }
  return kExitOk;
}

}  // namespace

int fmt_command(const Arguments& arguments) {
  if (arguments.positionals.empty()) {
    return usage_error("fmt", "missing PATH");
  }
  FmtMode mode{arguments.has("check"), arguments.has("diff")};
  int status = kExitOk;
  for (const std::string& path : arguments.positionals) {
    Result<std::vector<std::string>> files = expand_path(path);
    if (!files.ok()) {
      print_error("quarn fmt: " + files.failure().message);
      status = kExitUsage;
      continue;
    }
    for (const std::string& file : files.value()) {
      int file_status = format_file(file, mode);
      // A usage problem outranks a file that failed or would change.
      status = std::max(status, file_status);
    }
  }
  return status;
}

}  // namespace quarn::cli
