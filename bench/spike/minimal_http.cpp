// A measuring spike, not part of quarn: what one HTTP/1.1 GET costs in client CPU when the
// exchange is written directly on an epoll reactor (no HTTP library), for the same two request
// patterns as bench/http_throughput.py and bench/http_fanout.py.
//
//   g++ -O2 -std=c++20 -o /tmp/minimal_http bench/spike/minimal_http.cpp
//   /tmp/minimal_http waves PORT [waves=100] [width=200]   # keep-alive waves, like the throughput
//   run /tmp/minimal_http fanout PORT [count=1000]             # one new connection per request
//
// Requests are "GET /r/<wave>/<k> HTTP/1.1" with a Host header; a response is read up to its
// head's end and Content-Length bytes of body (the server must send Content-Length). It prints
// the requests, the process CPU time they took and the CPU per request; it checks every status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Connection {
  int fd = -1;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  bool busy = false;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    fail("connect");
  }
  return fd;
}

// Whether `in` holds a whole response; checks its status.
bool complete(const std::string& in) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  if (in.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "unexpected response: %.40s\n", in.c_str());
    std::exit(1);
  }
  std::size_t length_at = in.find("Content-Length:");
  if (length_at == std::string::npos || length_at > end) {
    length_at = in.find("content-length:");
  }
  if (length_at == std::string::npos || length_at > end) {
    std::fprintf(stderr, "response without Content-Length\n");
    std::exit(1);
  }
  std::size_t length = std::strtoul(in.c_str() + length_at + 15, nullptr, 10);
  return in.size() >= end + 4 + length;
}

// Runs one request on each of `connections` at once and waits for every answer.
void run_wave(int epoll_fd, std::vector<Connection>& connections, int wave, int port) {
  int pending = 0;
  for (std::size_t k = 0; k < connections.size(); ++k) {
    Connection& c = connections[k];
    c.out = "GET /r/" + std::to_string(wave) + "/" + std::to_string(k) +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    c.sent = 0;
    c.in.clear();
    c.busy = true;
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.sent = static_cast<std::size_t>(n);
    }
    epoll_event event{};
    event.events = c.sent == c.out.size() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    event.data.u64 = k;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
    ++pending;
  }
  epoll_event events[256];
  char buffer[16384];
  while (pending > 0) {
    int count = epoll_wait(epoll_fd, events, 256, 10000);
    if (count <= 0) {
      fail("epoll_wait");
    }
    for (int i = 0; i < count; ++i) {
      Connection& c = connections[events[i].data.u64];
      if (!c.busy) {
        continue;
      }
      if ((events[i].events & EPOLLOUT) != 0 && c.sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<std::size_t>(n);
        }
        if (c.sent == c.out.size()) {
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.u64 = events[i].data.u64;
          epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
        }
      }
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
          fail("connection closed");
        }
        if (complete(c.in)) {
          c.busy = false;
          --pending;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s waves|fanout PORT [n] [width]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  double start = cpu_seconds();
  long requests = 0;
  bool waves_mode = mode == "waves";
  int waves = waves_mode && argc > 3 ? std::atoi(argv[3]) : 1;
  int width =
      waves_mode ? (argc > 4 ? std::atoi(argv[4]) : 200) : (argc > 3 ? std::atoi(argv[3]) : 1000);
  // Both modes count the connecting: "waves" reuses its connections for every wave, "fanout"
  // sends one request on each.
  std::vector<Connection> connections(static_cast<std::size_t>(width));
  for (std::size_t k = 0; k < connections.size(); ++k) {
    connections[k].fd = connect_to(port);
    epoll_event event{};
    event.events = waves_mode ? EPOLLIN : EPOLLOUT;
    event.data.u64 = k;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, connections[k].fd, &event);
  }
  for (int wave = 0; wave < waves; ++wave) {
    run_wave(epoll_fd, connections, wave, port);
    requests += width;
  }
  for (Connection& c : connections) {
    close(c.fd);
  }
  double used = cpu_seconds() - start;
  std::printf("%s: %ld requests, client CPU %.4f s, %.2f us/request\n", mode.c_str(), requests,
              used, used / static_cast<double>(requests) * 1e6);
  close(epoll_fd);
  return 0;
}
