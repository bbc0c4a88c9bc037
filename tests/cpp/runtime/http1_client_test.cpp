// The transport's own HTTP/1.1 client against a raw loopback server that records the bytes of
// every request and answers with scripted bytes: the same requests and outcomes as curl over a
// table of exchanges, connection reuse (also of a connection the server closed), interim
// responses, bounds on what the server sends, and the sockets a cancelled exchange leaves.
#include "runtime/net/http1_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loopback_listener.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/http_transport.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// What the raw server sends back for one request: the bytes, then whether it closes the
// connection. An empty answer with `close` hangs up without answering.
struct Answer {
  std::string bytes;
  bool close = true;
  // Sent in pieces of this many bytes, a moment apart (0: at once).
  std::size_t piece = 0;
};

// Reads each request (head and Content-Length body), records its bytes and answers with what
// the script says for it (the request's bytes and its index across connections). Connections
// are served one after the other, on one thread.
class RawServer {
 public:
  using Script = std::function<Answer(const std::string& request, std::size_t index)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = testing::open_loopback_listener(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  bool readable(int fd) const {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10) > 0) {
        return true;
      }
    }
    return false;
  }

  void run() {
    while (readable(listener_)) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      ++connections_;
      serve(client);
      close(client);
    }
  }

  void serve(int client) {
    std::string buffer;
    char chunk[4096];
    auto read_more = [&] {
      if (!readable(client)) {
        return false;
      }
      ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    };
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) {
          return;
        }
      }
      std::size_t length = 0;
      if (std::size_t at = buffer.find("Content-Length: ");
          at != std::string::npos && at < head_end) {
        length = std::stoul(buffer.substr(at + 16));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!read_more()) {
          return;
        }
      }
      std::string request = buffer.substr(0, head_end + 4 + length);
      buffer.erase(0, request.size());
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
      }
      Answer answer = script_(request, index);
      std::string_view out = answer.bytes;
      while (!out.empty()) {
        std::size_t size = answer.piece == 0 ? out.size() : std::min(answer.piece, out.size());
        ssize_t sent = send(client, out.data(), size, MSG_NOSIGNAL);
        if (sent <= 0) {
          return;
        }
        out.remove_prefix(static_cast<std::size_t>(sent));
        if (answer.piece != 0) {
          std::this_thread::sleep_for(1ms);
        }
      }
      if (answer.close) {
        return;
      }
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string gzip(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// `body` as chunks of at most `size` bytes, with the last chunk.
std::string chunked(std::string_view body, std::size_t size) {
  std::string out;
  char length[32];
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::string_view piece = body.substr(at, size);
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    out += length;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Call {
  std::string method = "GET";
  std::string path = "/r";
  std::vector<QueryPair> params;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string show(const HttpOutcome& outcome) {
  if (const Value* value = outcome.body()) {
    return "ok " + display_value(*value);
  }
  const ErrorValue& error = *outcome.error();
  return "err " + error.kind + " " +
         (error.status ? std::to_string(*error.status) : std::string("-")) + " " + error.message;
}

HttpOutcome send(const std::shared_ptr<const HttpClient>& client, const EndpointConfig& endpoint,
                 Call call) {
  EventLoop loop;
  return loop.run_until_complete(
      send_request(client, endpoint, call.method, call.path, call.params, call.body, call.headers));
}

EndpointConfig endpoint_at(std::string base) {
  EndpointConfig config;
  config.base = std::move(base);
  return config;
}

// Sends through curl for the lifetime of the guard.
struct CurlOnly {
  CurlOnly() { set_http1_enabled(false); }
  ~CurlOnly() { set_http1_enabled(true); }
};

TEST(Http1Client, TakesPlainHttpToAnAddressOnly) {
  struct Row {
    const char* url;
    const char* target;  // nullptr: curl carries it
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/a?b=1", "/a?b=1"},
      {"HTTP://10.0.0.1/", "/"},
      {"http://127.0.0.1:80?x", "/?x"},
      {"https://127.0.0.1/a", nullptr},
      {"http://localhost/a", nullptr},
      {"http://user:pw@127.0.0.1/a", nullptr},
      {"http://127.1/a", nullptr},
      {"http://127.0.0.01/a", nullptr},
      {"http://[::1]/a", nullptr},
      {"http://127.0.0.1:0/a", nullptr},
      {"http://127.0.0.1:99999/a", nullptr},
      {"http://127.0.0.1/a#frag", nullptr},
  };
  for (const Row& row : rows) {
    std::optional<Http1Target> target = http1_target(row.url);
    ASSERT_EQ(target.has_value(), row.target != nullptr) << row.url;
    if (target) {
      EXPECT_EQ(target->target, row.target) << row.url;
    }
  }
  EXPECT_EQ(http1_target("http://127.0.0.1/a")->host_header, "127.0.0.1");
  EXPECT_EQ(http1_target("http://127.0.0.1:81/a")->host_header, "127.0.0.1:81");
  for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    setenv(proxy, "http://127.0.0.1:3128", 1);
    EXPECT_FALSE(http1_target("http://127.0.0.1/a").has_value()) << proxy;
    unsetenv(proxy);
  }
}

// Every row is sent once through curl and once through the own client, to the same server:
// the request bytes and the outcome must be the same.
TEST(Http1Client, SendsAndReadsAsCurlDoes) {
  const std::string json = R"({"a":[1,2,3],"b":"x"})";
  struct Row {
    const char* name;
    Call call;
    std::string answer;
  };
  const Row rows[] = {
      {"content-length body", {.params = {{"q", "a b"}}}, ok(json)},
      {"chunked body",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(json, 5)},
      {"chunked gzip body",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(gzip(json), 7)},
      {"body to the connection's end", {}, "HTTP/1.0 200 OK\r\n\r\n" + json},
      {"interim heads first",
       {},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n" + ok(json)},
      {"HEAD", {.method = "HEAD"}, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
      {"204 with a length",
       {.method = "DELETE"},
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST with body",
       {.method = "POST", .body = json},
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"},
      {"POST without body", {.method = "POST"}, ok("1")},
      {"PUT with own content type",
       {.method = "PUT", .body = "[1]", .headers = {{"Content-Type", "text/x"}}},
       ok("1")},
      {"own headers",
       {.headers = {{"Accept", "a/b"}, {"X-Empty", ""}, {"User-Agent", "me"}}},
       ok("1")},
      {"not found", {}, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
      {"404 cut short", {}, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nabc"},
      {"body cut short", {}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunks cut short", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"bad chunk size", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab"},
      {"empty reply", {}, ""},
      {"not HTTP", {}, "hello there\r\n\r\n"},
      {"unknown version", {}, "HTTP/9.9 200 OK\r\nContent-Length: 1\r\n\r\nx"},
      {"status below 100", {}, "HTTP/1.1 099 Odd\r\nContent-Length: 1\r\n\r\nx"},
      {"bad length", {}, "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc"},
      {"bad gzip", {}, ok("abc", "Content-Encoding: gzip\r\n")},
      {"unknown encoding", {}, ok("abc", "Content-Encoding: foo\r\n")},
      {"head past the limit",
       {},
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(200000, 'a') + "\r\n\r\n"},
      {"redirect", {.path = "/moved"}, ok("\"moved\"")},  // after the 302 below
  };
  for (const Row& row : rows) {
    RawServer server([&](const std::string& request, std::size_t) {
      if (request.rfind("GET /moved ", 0) == 0) {
        return Answer{"HTTP/1.1 302 Found\r\nLocation: /r?to=1\r\nContent-Length: 0\r\n\r\n"};
      }
      return Answer{row.answer};
    });
    EndpointConfig endpoint = endpoint_at(server.base());
    std::string through_curl;
    {
      CurlOnly curl;
      through_curl = show(send(build_client(), endpoint, row.call));
    }
    std::string own = show(send(build_client(), endpoint, row.call));
    EXPECT_EQ(own, through_curl) << row.name;
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size() % 2, 0U) << row.name;
    std::size_t half = requests.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
      EXPECT_EQ(requests[half + i], requests[i]) << row.name;
    }
  }
}

// A head the server breaks off is a failed request, never an empty success.
TEST(Http1Client, AHeadCutShortFails) {
  RawServer server([](const std::string&, std::size_t) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le"};
  });
  std::string outcome = show(send(build_client(), endpoint_at(server.base()), {}));
  EXPECT_EQ(outcome.rfind("err NetworkError - ", 0), 0U) << outcome;
}

TEST(Http1Client, ReusesConnectionsAndReplacesOnesTheServerClosed) {
  // 0: kept open; 1: read, then the connection is closed unanswered; 2 (a new connection):
  // answered and closed; 3 (again a new one): answered.
  RawServer server([](const std::string&, std::size_t index) {
    switch (index) {
      case 0:
        return Answer{ok("1"), false};
      case 1:
        return Answer{"", true};
      default:
        return Answer{ok(std::to_string(index)), index == 2};
    }
  });
  auto client = build_client();
  EndpointConfig endpoint = endpoint_at(server.base());
  EXPECT_EQ(show(send(client, endpoint, {})), "ok 1");
  EXPECT_EQ(show(send(client, endpoint, {.method = "POST", .body = "{}"})), "ok 2");
  EXPECT_EQ(show(send(client, endpoint, {})), "ok 3");
  EXPECT_EQ(server.requests().size(), 4U);
  EXPECT_EQ(server.connections(), 3U);
}

// Several requests in a row on one loop, with `pause` between them, so that the loop's
// reactor watches the idle connections meanwhile.
std::vector<std::string> send_in_turn(const EndpointConfig& endpoint, std::vector<Call> calls,
                                      std::chrono::milliseconds pause) {
  EventLoop loop;
  auto client = build_client();
  return loop.run_until_complete([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> outcomes;
    for (const Call& call : calls) {
      if (!outcomes.empty()) {
        co_await sleep_for(pause);
      }
      outcomes.push_back(show(co_await send_request(client, endpoint, call.method, call.path,
                                                    call.params, call.body, call.headers)));
    }
    co_return outcomes;
  }());
}

TEST(Http1Client, ConnectionsTheServerEndsAreNotReused) {
  struct Row {
    const char* name;
    Answer answer;
    std::chrono::milliseconds pause;
  };
  // Each answer is sent and the connection closed at once (an HTTP/1.1 answer without
  // `Connection: close` is one the client means to keep): the client either sees the close
  // while the connection sits idle, or only when it reads from it again, and then starts over
  // on a new connection. POSTs are among them: a connection found closed before any of the
  // answer came is replaced for any method.
  const Row rows[] = {
      {"closed while idle, seen", Answer{ok("1")}, 50ms},
      {"closed while idle, unseen", Answer{ok("1")}, 0ms},
      {"Connection: close", Answer{ok("1", "Connection: close\r\n")}, 0ms},
      {"Connection: close, kept open", Answer{ok("1", "Connection: close\r\n"), false}, 20ms},
  };
  for (const Row& row : rows) {
    RawServer server([&](const std::string&, std::size_t) { return row.answer; });
    std::vector<std::string> outcomes =
        send_in_turn(endpoint_at(server.base()),
                     {{}, {.method = "POST", .body = "{}"}, {}, {.path = "/x"}}, row.pause);
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "ok 1")) << row.name;
    EXPECT_EQ(server.requests().size(), 4U) << row.name;
  }
}

TEST(Http1Client, KeptConnectionsCarryAnswersInPieces) {
  // Answers trickle in a few bytes at a time over one kept connection: every exchange waits
  // for its answer's pieces on the connection the previous one left.
  const std::string json = R"({"a":[1,2,3],"b":"x"})";
  RawServer server([&](const std::string& request, std::size_t index) {
    if (request.rfind("GET /chunked ", 0) == 0) {
      return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(json, 4),
                    false, 3};
    }
    return Answer{ok(std::to_string(index)), false, 2};
  });
  std::vector<std::string> outcomes = send_in_turn(
      endpoint_at(server.base()), {{}, {.path = "/chunked"}, {}, {.path = "/chunked"}}, 5ms);
  const std::string expected = "ok " + json;
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok 0", expected, "ok 2", expected}));
  EXPECT_EQ(server.connections(), 1U);
}

TEST(Http1Client, BoundsWhatTheServerSends) {
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 1500; ++i) {
    many_lines += "X: 1\r\n";
  }
  many_lines += "Content-Length: 1\r\n\r\n1";
  RawServer server([&](const std::string& request, std::size_t) {
    if (request.rfind("GET /lines ", 0) == 0) {
      return Answer{many_lines};
    }
    return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunked(std::string(5000, '7'), 1000)};
  });
  EndpointConfig endpoint = endpoint_at(server.base());
  EXPECT_EQ(show(send(build_client(), endpoint, {.path = "/lines"})),
            "err NetworkError - the response head has more than 1000 header lines");
  endpoint.max_body = 4096;
  EXPECT_EQ(show(send(build_client(), endpoint, {.path = "/big"})),
            "err NetworkError - the response body is larger than the endpoint's `max_body` of "
            "4096 bytes");
}

TEST(Http1Client, ACancelledExchangeClosesItsConnection) {
  std::atomic<bool> answered{false};
  int port = 0;
  int listener = testing::open_loopback_listener(4, port);
  std::thread peer([&] {
    int client = accept(listener, nullptr, nullptr);
    char chunk[4096];
    recv(client, chunk, sizeof chunk, 0);  // the request; never answered
    // The client's end closes when its run is torn down.
    pollfd entry{client, POLLIN, 0};
    answered = poll(&entry, 1, 5000) > 0 && recv(client, chunk, sizeof chunk, 0) == 0;
    close(client);
  });
  {
    EventLoop loop;
    auto client = build_client();
    JoinHandle<HttpOutcome> pending =
        loop.spawn(send_request(client, endpoint_at("http://127.0.0.1:" + std::to_string(port)),
                                "GET", "/", {}, std::nullopt));
    loop.run_until_complete([]() -> Task<void> { co_await sleep_for(100ms); }());
    EXPECT_FALSE(pending.finished());
    loop.shutdown();
  }
  peer.join();
  close(listener);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quarn::runtime
