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

class EventLoop;

// Where a URL this client takes leads.
struct Http1Target {
  std::uint32_t ipv4 = 0;  // host order
  std::uint16_t port = 80;
  std::string host;         // the address as written in the URL
  std::string host_header;  // the Host header's value: the host, with the port unless it is 80
  std::string target;       // the request target: path and query
};

// The target of `url` when this client can carry the request: scheme http, an IPv4 address as
// host, no user or password, no fragment, and no proxy set in the environment (http_proxy,
// all_proxy, ALL_PROXY) that might apply. Anything else: nothing (curl carries it).
std::optional<Http1Target> http1_target(std::string_view url);
// The same for a caller that has looked at the proxy variables already: `proxy_set` when one
// of them is set.
std::optional<Http1Target> http1_target(std::string_view url, bool proxy_set);
// Whether one of the proxy variables that might apply to a plain http URL is set.
bool http1_proxy_set();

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

  // An idle connection.
  struct Idle {
    int fd = -1;  // -1: none
    // Whether `loop` (the one taking it) was the last to wait on it: its reactor then still
    // watches the connection from that wait, and knows whether anything happened since.
    bool kept = false;
  };

  // An idle connection to `target`'s origin that the server has not closed, as far as can be
  // told without a round trip: one the reactor of `loop` saw an event on while it sat idle
  // (its end of stream, or bytes nobody asked for) is closed instead. One that the server
  // closed unseen fails at its first read, and the exchange starts over on a new connection.
  Idle take(const Http1Target& target, EventLoop& loop);
  // Keeps `fd`, last waited on through `loop`, for the next exchange with `target`'s origin,
  // or closes it when the origin has enough.
  void give(const Http1Target& target, int fd, const EventLoop& loop) noexcept;

 private:
  struct Kept {
    int fd;
    std::uint64_t loop;  // EventLoop::id() of the loop that last waited on it
  };
  static std::uint64_t key(const Http1Target& target) {
    return std::uint64_t{target.ipv4} << 16 | target.port;
  }
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<Kept>> idle_;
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
