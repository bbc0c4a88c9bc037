// Whole-file reads: contents up to the bound, and a plain failure (never a hang or an unbounded
// read) for every file that is not a readable regular file within it.
#include "support/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Reads files, special files and pipes under a byte limit and checks the text or the exact
// failure. The fixture gives each test a fresh directory named after the process id, so parallel
// processes do not collide, and removes it afterwards. File cases create their input only when
// they run, then pass its path to read_whole_file; the pipe test instead has a forked child feed
// read_to_end.
class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarn_file_read_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(root_ / name, std::ios::binary) << text;
    return (root_ / name).string();
  }

  fs::path root_;
};

TEST_F(FileReadTest, ReadsWithinTheBoundAndRefusesEverythingElsePlainly) {
  struct Case {
    const char* name;
    // Called from the loop below and not while the table is built, so each file or link appears
    // just before it is read.
    std::function<std::string()> make;  // the path to read
    std::uint64_t limit;
    FileLinks links;
    const char* expected;  // the text, or "fail: " and the message
    // Stays 0 on success and also for refusals that no system call reported, such as a size past
    // the limit or a file of the wrong type.
    int error_number;
  };
  const std::string ten = "0123456789";
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty file
  // passes even with 0.
  const Case cases[] = {
      {"a file within the bound", [&] { return write("a", ten); }, 64, FileLinks::Follow,
       "0123456789", 0},
      {"a file of exactly the bound", [&] { return write("b", ten); }, 10, FileLinks::Follow,
       "0123456789", 0},
      {"an empty file", [&] { return write("c", ""); }, 0, FileLinks::Follow, "", 0},
      {"a byte past the bound", [&] { return write("d", ten); }, 9, FileLinks::Follow,
       "fail: larger than 9 bytes", 0},
      {"a missing file", [&] { return (root_ / "none").string(); }, 64, FileLinks::Follow,
       "fail: No such file or directory", ENOENT},
      {"a directory", [&] { return root_.string(); }, 64, FileLinks::Follow, "fail: Is a directory",
       EISDIR},
      {"a fifo without a writer",
       [&] {
         ::mkfifo((root_ / "fifo").c_str(), 0600);
         // Opening a fifo to read normally blocks until a writer appears, and none does here, so a
         // plain blocking open would hang the test.
         return (root_ / "fifo").string();
       },
       64, FileLinks::Follow, "fail: not a regular file", 0},
      {"a device", [] { return std::string("/dev/zero"); }, 64, FileLinks::Follow,
       "fail: not a regular file", 0},
      {"a path through a file", [&] { return write("e", ten) + "/x"; }, 64, FileLinks::Follow,
       "fail: Not a directory", ENOTDIR},
      {"a link followed",
       [&] {
         fs::create_symlink(write("f", ten), root_ / "link_f");
         return (root_ / "link_f").string();
       },
       64, FileLinks::Follow, "0123456789", 0},
      {"a link refused",
       [&] {
         // Same setup as the followed link; only the FileLinks value differs, so that alone must
         // cause the refusal.
         fs::create_symlink(write("g", ten), root_ / "link_g");
         return (root_ / "link_g").string();
       },
       64, FileLinks::Refuse, "fail: Too many levels of symbolic links", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no case expects, so a call that leaves it unset fails the check.
    int error_number = -1;
    Result<std::string> read = read_whole_file(c.make(), c.limit, c.links, &error_number);
    EXPECT_EQ(read.ok() ? read.value() : "fail: " + read.failure().message, c.expected);
    EXPECT_EQ(error_number, c.error_number);
  }
}

TEST_F(FileReadTest, StreamsAreReadToTheirEndWithinTheBound) {
  // Larger than a pipe's buffer and than the first chunk, so the buffer grows while a writer
  // fills the pipe.
  const std::string text(300 * 1000, 'x');
  // The first limit fits the text exactly and the second is one byte short.
  for (std::uint64_t limit : {text.size(), text.size() - 1}) {
    SCOPED_TRACE(limit);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t writer = ::fork();
    // The child closes its copy of the read end; otherwise its writes could block forever once the
    // parent stops reading. It leaves through _exit, so it does not run the test framework's
    // remaining code or TearDown.
    if (writer == 0) {
      ::close(pipe_ends[0]);
      std::size_t written = 0;
      while (written < text.size()) {
        // A pipe may take fewer bytes than offered, so the loop continues from the count accepted.
        ssize_t n = ::write(pipe_ends[1], text.data() + written, text.size() - written);
        if (n <= 0) {
          break;  // the reader gave up
        }
        written += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent has closed its write end first, because end of file comes only when no write end
    // is open. It closes the read end before waiting, since a writer blocked on a full pipe would
    // otherwise never exit.
    Result<std::string> read = read_to_end(pipe_ends[0], limit);
    ::close(pipe_ends[0]);
    // The status is not checked: when the reader stops early, the child may be ended by SIGPIPE.
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (limit == text.size()) {
      ASSERT_TRUE(read.ok()) << read.failure().message;
      EXPECT_EQ(read.value(), text);
    } else {
      ASSERT_FALSE(read.ok());
      // The message names the limit, 300000 - 1, and not the size of the stream.
      EXPECT_EQ(read.failure().message, "larger than 299999 bytes");
    }
  }
}

}  // namespace
}  // namespace quarn
