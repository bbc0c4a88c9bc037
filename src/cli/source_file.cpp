// Reading source files and standard input; writing to the standard streams.
#include "cli/source_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "support/file_read.h"
#include "support/utf8.h"

namespace quarn::cli {

// Turns command-line paths into program texts and writes the commands' output. Paths first go
// through directory expansion, which yields plain file names or `-`, and each of those is then
// read whole under the size limit and checked as UTF-8 before a caller sees it. Read failures
// travel back as a `Result` whose message names the path; nothing is printed here on the caller's
// behalf. Both writers flush after each call, so text does not linger in the stream buffers.
Result<SourceFile> read_source_file(const std::string& path) {
  SourceFile file{path == "-" ? "<stdin>" : path, {}};
  Result<std::string> text = path == "-" ? read_to_end(STDIN_FILENO, kMaxSourceBytes)
                                         : read_whole_file(path, kMaxSourceBytes, FileLinks::Follow,
                                                           nullptr, FileKinds::PipesToo);
  if (!text.ok()) {
    return Failure{"cannot read `" + path + "`: " + text.failure().message};
  }
  file.text = std::move(text.value());
  if (!is_valid_utf8(file.text)) {
    return Failure{"cannot read `" + path + "`: not UTF-8 text"};
  }
  return file;
}

Result<std::vector<std::string>> expand_source_paths(const std::vector<std::string>& arguments) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const std::string& argument : arguments) {
    std::error_code error;
    // A path that does not exist is not a directory either, so it passes through and its error
    // comes from the later read.
    if (argument == "-" || !fs::is_directory(argument, error)) {
      paths.push_back(argument);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator walk(argument, error);
    // `increment` stores its error and ends the walk, so `error` has to be checked after the loop
    // before `found` can be taken as complete.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const fs::path& path = walk->path();
      if (path.filename().string().starts_with(".")) {
        if (walk->is_directory(error)) {
          // Must happen before the next `increment`, which would otherwise descend into the hidden
          // directory.
          walk.disable_recursion_pending();
        }
        continue;
      }
      if (path.extension() == ".qn" && !walk->is_directory(error)) {
        found.push_back(path.string());
      }
    }
    if (error) {
      return Failure{"cannot read `" + argument + "`: " + error.message()};
    }
    if (found.empty()) {
      return Failure{"no `.qn` files in `" + argument + "`"};
    }
    // Directory order is unspecified, so sorting makes runs repeatable. Only this argument's files
    // are sorted; the arguments keep their order, and a file named twice stays in the list twice.
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
  }
  return paths;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_error(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (text.empty() || text.back() != '\n') {
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace quarn::cli
