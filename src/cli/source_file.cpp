// Reading source files and standard input; writing to the standard streams.
#include "cli/source_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "runtime/value.h"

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
  if (!runtime::is_valid_utf8(file.text)) {
    return Failure{"cannot read `" + path + "`: not UTF-8 text"};
  }
  return file;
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
