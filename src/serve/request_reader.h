// Reading HTTP/1.1 requests from a connection's bytes. The bytes are parsed by Boost.Beast's
// request parser (the only file that includes it), fed from the connection's own buffer, so the
// parser needs no sockets of its own: the connection reads with the event loop and hands every
// chunk here. One reader reads one request; a connection starts a new reader for the next one,
// and bytes left over after a request (a pipelined request) stay in the buffer for it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn::serve {

struct ReadLimits {
  std::size_t max_header_bytes = 16 * 1024;  // request line and header fields together
  std::size_t max_body_bytes = 1024 * 1024;  // after any chunked framing is removed
};

struct Request {
  std::string method;  // as sent
  std::string target;  // as sent: path and query, still percent-encoded
  // Header fields in the order sent, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;  // what the request's version and `Connection` field ask for
  bool http10 = false;     // an HTTP/1.0 request: keep-alive must be announced to it

  // The value of the first field named `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

class RequestReader {
 public:
  enum class Progress {
    NeedMore,  // give it more bytes
    Done,      // take() the request
    Failed,    // failure_status() says why; the connection answers it and closes
  };

  explicit RequestReader(const ReadLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of `buffer` and removes the bytes it used from its front; bytes after
  // the end of the request stay there.
  Progress feed(std::string& buffer);
  // Whether the request line and header are complete, and whether the client then waits for
  // "100 Continue" before it sends the body.
  bool header_done() const;
  bool expects_continue() const;
  // The status a failed request is answered with: 413 for a body over the limit, 431 for a
  // header over it, 400 for anything malformed.
  int failure_status() const { return failure_status_; }
  Request take();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  int failure_status_ = 0;
};

}  // namespace quarn::serve
