// A listening TCP socket on 127.0.0.1 with a port chosen by the system, for the tests' own
// loopback servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quarn::testing {

// Opens the listener with `backlog` and writes its port to `port`; throws when the system
// refuses.
inline int open_loopback_listener(int backlog, int& port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) {
      close(listener);
    }
    throw std::runtime_error("cannot open a loopback socket");
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace quarn::testing
