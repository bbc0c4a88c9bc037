// Reading the files the commands work on: a path, or `-` for standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace quarn::cli {

struct SourceFile {
  std::string name;  // how diagnostics name it: the path as given, "<stdin>" for `-`
  std::string text;
};

// The most bytes a program file (or standard input) may hold: 256 MiB.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{256} << 20;

// The whole contents of `path` (`-`: standard input). Fails with "cannot read `{path}`: {why}"
// when the file cannot be read (also when it is a directory, a fifo or a device, or holds more
// than kMaxSourceBytes), and when its contents are not UTF-8 text.
Result<SourceFile> read_source_file(const std::string& path);

// The program files named by `arguments`, in order: a file (or `-`) as it is, a directory as
// every `*.qn` file below it, in ascending byte order of their paths. Entries whose names start
// with a dot are skipped and links to directories are not entered, so a walk always ends. Fails
// for a directory that holds no program and for one that cannot be read.
Result<std::vector<std::string>> expand_source_paths(const std::vector<std::string>& arguments);

// Writes `text` to standard output as it is.
void print(const std::string& text);
// Writes `text` to standard error, adding a line feed when it lacks one.
void print_error(const std::string& text);

}  // namespace quarn::cli
