// Whole-file reads under a size bound.
#include "support/file_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn {
namespace {

// The first read of a source whose size is unknown (a pipe) asks for this much.
constexpr std::size_t kFirstChunk = 64 * 1024;

Failure failed_call(int number, int* error_number) {
  if (error_number != nullptr) {
    *error_number = number;
  }
  return Failure{std::strerror(number)};
}

Failure refused(std::string why, int* error_number) {
  if (error_number != nullptr) {
    *error_number = 0;
  }
  return Failure{std::move(why)};
}

Failure too_large(std::uint64_t limit, int* error_number) {
  return refused("larger than " + std::to_string(limit) + " bytes", error_number);
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

// Reads `fd` to its end into a buffer first sized for `expected` bytes, failing once more than
// `limit` bytes arrived (a file may grow after its size was read).
Result<std::string> read_all(int fd, std::uint64_t limit, std::uint64_t expected,
                             int* error_number) {
  std::string text;
  text.resize(static_cast<std::size_t>(std::min(expected, limit)) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) {
      if (used > limit) {
        return too_large(limit, error_number);
      }
      std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{used} * 2, kFirstChunk);
      text.resize(static_cast<std::size_t>(std::min(grown, limit + 1)));
    }
    ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
          return failed_call(errno, error_number);
        }
        continue;
      }
      return failed_call(errno, error_number);
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) {
    return too_large(limit, error_number);
  }
  text.resize(used);
  if (error_number != nullptr) {
    *error_number = 0;
  }
  return text;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, std::uint64_t limit, FileLinks links,
                                    int* error_number, FileKinds kinds) {
  // Non-blocking, so that opening a fifo never waits for a writer; the kind is checked before
  // any read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FileLinks::Follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    return failed_call(errno, error_number);
  }
  FileCloser closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return failed_call(errno, error_number);
  }
  if (S_ISDIR(info.st_mode)) {
    return failed_call(EISDIR, error_number);
  }
  if (S_ISFIFO(info.st_mode) && kinds == FileKinds::PipesToo) {
    return read_all(fd, limit, kFirstChunk, error_number);
  }
  if (!S_ISREG(info.st_mode)) {
    return refused("not a regular file", error_number);
  }
  std::uint64_t size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size > limit) {
    return too_large(limit, error_number);
  }
  return read_all(fd, limit, size, error_number);
}

Result<std::string> read_to_end(int fd, std::uint64_t limit, int* error_number) {
  return read_all(fd, limit, kFirstChunk, error_number);
}

}  // namespace quarn
