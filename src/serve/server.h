// `quarn serve`: a program's `server` routes as an HTTP/1.1 service. serve_program compiles the
// program, binds a listening socket per served server and runs them on one event loop (per
// worker process) until SIGTERM or SIGINT, then stops accepting, lets the requests in flight
// finish up to a deadline and returns 0. Upstream fetches of every request share that loop,
// the connection pool and the response cache of one run context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "serve/request_reader.h"

namespace quarn::serve {

enum class LogFormat { Text, Json };

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> port;  // overrides the server's `port` setting (0: any free port)
  std::optional<std::string> server;  // the one server to serve; all of them when absent
  int workers = 1;                    // processes sharing the port
  ReadLimits limits;
  std::chrono::milliseconds request_timeout{30'000};  // a route's run, upstream requests included
  std::chrono::milliseconds header_timeout{10'000};   // reading one request, from its first byte
  std::chrono::milliseconds idle_timeout{15'000};     // a kept-alive connection between requests
  std::chrono::milliseconds drain_timeout{10'000};    // in-flight requests after a stop signal
  std::size_t max_connections = 1024;                 // open connections per worker
  LogFormat log_format = LogFormat::Text;
};

// Serves the program in `text` (named `source_name` in diagnostics) as `options` say. Reports
// compile errors, a missing or ambiguous server and sockets that cannot be bound on standard
// error and returns 1 (2 for a server name that is not declared); returns 0 after a stop.
int serve_program(const std::string& text, const std::string& source_name,
                  const ServeOptions& options);

}  // namespace quarn::serve
