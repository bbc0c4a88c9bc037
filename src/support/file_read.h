// Reading a whole file from outside (a program source, a recordings file, a CA bundle) into
// memory under a size bound, so that no file, however large or strange, makes a read run
// without end: a directory, a fifo or a device is refused before any read.
#pragma once

#include <cstdint>
#include <string>

#include "support/result.h"

namespace quarn {

// Whether a symbolic link at the path itself is followed or fails (ELOOP).
enum class FileLinks { Follow, Refuse };

// Whether a fifo or a pipe (`<(command)` in a shell) is read to its end like standard input,
// or refused. Opening never waits for a writer: a fifo nobody writes to reads as empty.
enum class FileKinds { RegularOnly, PipesToo };

// The whole contents of the regular file at `path`, at most `limit` bytes. Fails with
// a plain description: the system's for a failing call ("No such file or directory",
// "Is a directory", "Permission denied"), "not a regular file" for a device, a socket or a
// fifo that `kinds` refuses, and "larger than N bytes" past the limit. When `error_number` is not
// null it receives the errno of the failing call, 0 on success and for a file refused for its kind
// or size.
Result<std::string> read_whole_file(const std::string& path, std::uint64_t limit,
                                    FileLinks links = FileLinks::Follow,
                                    int* error_number = nullptr,
                                    FileKinds kinds = FileKinds::RegularOnly);

// Everything the open descriptor `fd` yields until its end (standard input, a pipe), at most
// `limit` bytes; fails as read_whole_file does. Waits for data when `fd` is non-blocking.
Result<std::string> read_to_end(int fd, std::uint64_t limit, int* error_number = nullptr);

}  // namespace quarn
