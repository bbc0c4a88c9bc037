// A small HTTP/1.1 server on 127.0.0.1 for transport tests: it listens on a free port, answers
// each request with what the test's handler scripts (status, headers, raw body bytes, delays,
// connection close) and records every request it saw (method, target, headers, body, which
// connection carried it, when it arrived). Keep-alive connections are served until the client
// or the server closes them; each connection runs on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/loopback_listener.h"

namespace quarn::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 0-based, in accept order
  std::chrono::steady_clock::time_point arrived;

  // The value of the first header named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::chrono::milliseconds delay{0};                        // before the head is sent
  std::chrono::milliseconds body_delay{0};                   // between the head and the body
  bool close = false;  // close the connection after this response
};

// Called for every request with the request and its 0-based index across all connections.
using ScriptHandler = std::function<ScriptedResponse(const RecordedRequest&, std::size_t)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(ScriptHandler handler) : handler_(std::move(handler)) {
    listener_ = open_loopback_listener(64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    close(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return accepted_; }

 private:
  // Waits until `socket` is readable or the server stops; false when stopping.
  bool wait_readable(int socket) const {
    while (!stopping_) {
      pollfd entry{socket, POLLIN, 0};
      int ready = poll(&entry, 1, 20);
      if (ready > 0) {
        return true;
      }
    }
    return false;
  }

  void sleep_unless_stopping(std::chrono::milliseconds duration) const {
    auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void accept_loop() {
    while (wait_readable(listener_)) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      // A response goes out as head and body; without this the body would wait for the
      // client's delayed acknowledgement of the head (some 40 ms) on every kept-alive request.
      int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::size_t id = accepted_++;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client, id] {
        serve(client, id);
        close(client);
      });
    }
  }

  // Reads until `buffer` holds `wanted` bytes or the peer is gone.
  bool fill(int client, std::string& buffer, std::size_t wanted) const {
    char chunk[4096];
    while (buffer.size() < wanted) {
      if (!wait_readable(client)) {
        return false;
      }
      ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  bool send_all(int client, std::string_view data) const {
    while (!data.empty()) {
      ssize_t sent = send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void serve(int client, std::size_t connection) {
    std::string buffer;
    while (true) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(client, buffer, buffer.size() + 1)) {
          return;
        }
      }
      RecordedRequest request = parse_head(buffer.substr(0, head_end));
      request.connection = connection;
      request.arrived = std::chrono::steady_clock::now();
      buffer.erase(0, head_end + 4);
      std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
      if (!fill(client, buffer, length)) {
        return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
      }
      ScriptedResponse response = handler_(request, index);
      if (!respond(client, request, response) || response.close) {
        return;
      }
    }
  }

  bool respond(int client, const RecordedRequest& request, const ScriptedResponse& response) {
    sleep_unless_stopping(response.delay);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
    for (const auto& [name, value] : response.headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (response.close) {
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (!send_all(client, head)) {
      return false;
    }
    sleep_unless_stopping(response.body_delay);
    bool has_body = request.method != "HEAD" && response.status != 204 && response.status != 304;
    return !has_body || send_all(client, response.body);
  }

  static RecordedRequest parse_head(const std::string& head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string header =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      std::size_t colon = header.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      std::size_t value_start = header.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(header.substr(0, colon), value_start == std::string::npos
                                                                ? ""
                                                                : header.substr(value_start));
    }
    return request;
  }

  ScriptHandler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quarn::testing
