// One accepted connection: reads requests with the request reader, answers them in the order
// they arrived (so pipelined requests are answered in order), keeps the connection alive
// between them, and writes the access log. The state shared by the connections of one worker
// (limits, route tables, the run context, the registry the deadline sweeper walks) lives here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/net/event_loop.h"
#include "runtime/net/task.h"
#include "runtime/record/recording.h"
#include "runtime/run.h"
#include "serve/router.h"
#include "serve/server.h"

namespace quarn::serve {

using Clock = std::chrono::steady_clock;

// What a connection is doing, which decides what its deadline means.
enum class ConnectionPhase {
  Idle,     // waiting for the first byte of a request (the idle or first-request deadline)
  Reading,  // a request has begun arriving (the header read deadline)
  Running,  // the route runs (the request deadline: 504)
  Writing,  // the answer is being written (the idle deadline)
};

struct ConnectionRecord {
  int fd = -1;
  ConnectionPhase phase = ConnectionPhase::Idle;
  Clock::time_point deadline = Clock::time_point::max();
  bool expired = false;                   // the deadline passed; the socket was shut down
  std::optional<runtime::OneShot> reply;  // while Running: fired by the route or the deadline
};

struct WorkerState {
  ServeOptions options;
  std::shared_ptr<const runtime::RunContext> context;
  std::vector<RouteTable> tables;
  ReturnMarkers markers;
  // The values of the environment variables the program reads (credentials among them),
  // replaced by `<NAME>` in every failure text the log shows.
  runtime::Redactions redactions;
  // Every open connection, for the sweeper; `served` counts those the limit applies to (not
  // the ones being refused).
  std::unordered_set<ConnectionRecord*> connections;
  std::size_t served = 0;
  bool stopping = false;
  // Access-log lines not yet written: the sweeper writes them out on every tick (and the
  // worker at its end), so a busy server makes one write per tick rather than per request.
  std::string pending_log;
  std::string id_prefix;  // per process, so ids of several workers never collide
  std::uint64_t next_request = 1;
};

// Serves the connection `fd` (non-blocking, owned from now on) with the routes of
// `state->tables[table]`.
runtime::Task<void> serve_connection(std::shared_ptr<WorkerState> state, std::size_t table, int fd);

// Answers the connection `fd` with the bytes of a refusal (503: too many connections) and
// closes it.
runtime::Task<void> refuse_connection(std::shared_ptr<WorkerState> state, int fd,
                                      std::string bytes);

// Queues one access-log line (and a failure line when `failure` is not empty) for standard
// error.
void log_request(WorkerState& state, std::string_view method, std::string_view path, int status,
                 std::size_t bytes, Clock::duration duration, std::string_view request_id,
                 std::string_view route, std::string_view failure);

// Writes the queued access-log lines to standard error.
void flush_log(WorkerState& state);

}  // namespace quarn::serve
