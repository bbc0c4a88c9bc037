// Reading source files and standard input; writing to the standard streams.
#include "cli/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "support/utf8.h"

namespace quarn::cli {

Result<SourceFile> read_source_file(const std::string& path) {
  SourceFile file{path == "-" ? "<stdin>" : path, {}};
  if (path == "-") {
    std::ostringstream contents;
    contents << std::cin.rdbuf();
    file.text = contents.str();
  } else {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      return Failure{"cannot read `" + path + "`: Is a directory"};
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
      return Failure{"cannot read `" + path + "`: " + std::strerror(errno)};
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) {
      return Failure{"cannot read `" + path + "`: " + std::strerror(errno)};
    }
    file.text = contents.str();
  }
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
    if (argument == "-" || !fs::is_directory(argument, error)) {
      paths.push_back(argument);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator walk(argument, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const fs::path& path = walk->path();
      if (path.filename().string().starts_with(".")) {
        if (walk->is_directory(error)) {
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
