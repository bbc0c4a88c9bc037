// The transport's own HTTP/1.1 client for plain http:// origins, on the event loop's reactor:
// one exchange writes a request the transport composed and reads the response (through
// Boost.Beast's parser), decoding the content encodings the transport announces. Connections
// are kept per origin for the next exchange. Everything it does not speak (TLS, proxies, host
// names to resolve, credentials in the URL) stays with curl: http1_target says which URLs it
// takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/net/task.h"

namespace quarn::runtime {

// Where a URL this client takes leads.
struct Http1Target {
  std::uint32_t ipv4 = 0;  // host order
  std::uint16_t port = 80;
  std::string host;         // the address as written in the URL
  std::string host_header;  // the Host header's value: the host, with the port unless it is 80
  std::string target;       // the request target: path and query
  std::string origin;       // "host:port", the key of the idle connections
};

// The target of `url` when this client can carry the request: scheme http, an IPv4 address as
// host, no user or password, no fragment, and no proxy set in the environment (http_proxy,
// all_proxy, ALL_PROXY) that might apply. Anything else: nothing (curl carries it).
std::optional<Http1Target> http1_target(std::string_view url);

// Whether the transport sends requests through this client at all (on unless a test turns it
// off, to compare with curl).
bool http1_enabled();
void set_http1_enabled(bool enabled);

// The encodings the client decodes, by their names in Content-Encoding.
bool http1_decodes(std::string_view encoding);

// Idle connections by origin, newest last, at most kMaxIdlePerOrigin each. Shared by the
// exchanges of one client (one run); closes what it holds when destroyed.
class Http1Pool {
 public:
  static constexpr std::size_t kMaxIdlePerOrigin = 512;

  Http1Pool() = default;
  Http1Pool(const Http1Pool&) = delete;
  Http1Pool& operator=(const Http1Pool&) = delete;
  ~Http1Pool();

  // An idle connection to `origin` that the server has not closed, or -1.
  int take(const std::string& origin);
  // Keeps `fd` for the next exchange with `origin`, or closes it when the origin has enough.
  void give(const std::string& origin, int fd) noexcept;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<int>> idle_;
};

// One request to send: `bytes` is the whole request (head and body) as it goes out.
struct Http1Request {
  const Http1Target* target = nullptr;
  std::string bytes;
  bool head_only = false;  // HEAD: the response has no body, whatever its head says
  std::uint64_t max_body = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What came back. A response counts when `status` is set and its final head is complete; the
// body is complete when `finished`.
struct Http1Reply {
  long status = 0;
  bool head_complete = false;  // a final (non-1xx) head was read completely
  bool finished = false;       // the whole response was read and decoded
  // The header lines of the final head, names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> header_lines;
  std::string body;  // decoded
  // Why the exchange failed when it did not finish: the message, in curl's words where curl
  // reports the same fault.
  std::string error;
  bool timed_out = false;
  bool too_large = false;  // the body outgrew max_body (decoded, or as announced)
};

// Performs `request` on a pooled or new connection. A reused connection that the server closed
// before any of the response arrived is replaced by a new one once, as curl does.
Task<Http1Reply> http1_exchange(Http1Pool& pool, Http1Request request);

}  // namespace quarn::runtime
