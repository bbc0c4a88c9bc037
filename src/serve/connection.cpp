// One connection of a served program: requests read, routed, run and answered in order.
#include "serve/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "runtime/eval/value_json.h"
#include "runtime/run_host.h"
#include "serve/request_reader.h"
#include "serve/response.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quarn::serve {
namespace {

using runtime::Value;

// Closes the descriptor and leaves the registry however the connection task ends (also when
// the loop destroys it at shutdown).
class ConnectionGuard {
 public:
  ConnectionGuard(WorkerState& state, ConnectionRecord& record, bool counted)
      : state_(state), record_(record), counted_(counted) {
    state_.connections.insert(&record_);
    state_.served += counted_ ? 1 : 0;
  }
  ~ConnectionGuard() {
    state_.connections.erase(&record_);
    state_.served -= counted_ ? 1 : 0;
    ::close(record_.fd);
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  WorkerState& state_;
  ConnectionRecord& record_;
  bool counted_;
};

// How long a connection that is closed on the client while it may still be sending is read
// (and what it sends dropped) before the close.
constexpr std::chrono::milliseconds kLingerTime{1000};

// Writes all of `bytes`; false when the peer is gone or the write deadline passed.
runtime::Task<bool> write_all(int fd, std::string bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await runtime::writable(fd);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Ends the connection after a final answer: no more writes, then what the client still sends
// is read and dropped until it closes its side or the linger time runs out (the sweeper cuts
// it off). Closing with unread data would reset the connection, and the client could lose the
// answer before reading it.
runtime::Task<void> linger(ConnectionRecord& record) {
  ::shutdown(record.fd, SHUT_WR);
  record.phase = ConnectionPhase::Writing;
  record.deadline = Clock::now() + kLingerTime;
  for (;;) {
    char chunk[16 * 1024];
    ssize_t n = ::recv(record.fd, chunk, sizeof chunk, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !record.expired) {
      co_await runtime::readable(record.fd);
      continue;
    }
    co_return;
  }
}

// One route run: its tasks are tagged by `host` (a task's tag is the host it runs for, here
// the process's own environment and standard output), and its outcome once it has one.
struct RouteRun {
  runtime::RunHost host;
  std::optional<runtime::BlockOutcome> outcome;
};

// Runs the route and leaves its outcome in `slot`, then wakes the connection. The connection
// may have stopped waiting (its deadline passed); the run is then ended before it has one.
runtime::Task<void> run_request(std::shared_ptr<const runtime::RunContext> context,
                                std::shared_ptr<const analysis::RunPlan> plan,
                                runtime::Environment bindings, std::shared_ptr<RouteRun> slot,
                                runtime::OneShot reply) {
  try {
    slot->outcome.emplace(
        co_await runtime::run_route(std::move(context), std::move(plan), std::move(bindings)));
  } catch (const std::exception& error) {
    slot->outcome.emplace(Failure{std::string("internal failure: ") + error.what()});
  }
  reply.fire();
}

// The query string `query` as the maps `query` (each name to its last value) and `query_all`
// (each name to the list of its values); nothing when an escape is broken or a name or value
// is not UTF-8.
std::optional<std::pair<Value, Value>> query_values(std::string_view query) {
  std::vector<runtime::MapEntry> last;
  std::vector<std::pair<std::string, std::vector<Value>>> all;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    std::size_t equals = pair.find('=');
    std::string name(pair.substr(0, equals));
    std::string value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    for (std::string* part : {&name, &value}) {
      for (char& c : *part) {
        if (c == '+') {
          c = ' ';
        }
      }
      std::optional<std::string> decoded = percent_decode(*part);
      if (!decoded || !is_valid_utf8(*decoded)) {
        return std::nullopt;
      }
      *part = std::move(*decoded);
    }
    last.push_back(runtime::MapEntry{name, runtime::make_string(value)});
    auto found =
        std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == name; });
    if (found == all.end()) {
      all.emplace_back(std::move(name), std::vector<Value>{runtime::make_string(std::move(value))});
    } else {
      found->second.push_back(runtime::make_string(std::move(value)));
    }
  }
  std::vector<runtime::MapEntry> lists;
  for (auto& [name, values] : all) {
    lists.push_back(runtime::MapEntry{name, runtime::make_list(std::move(values))});
  }
  return std::pair<Value, Value>(Value(Value::Map::from_entries(std::move(last))),
                                 Value(Value::Map::from_entries(std::move(lists))));
}

// The implicit `body`: null when empty, the JSON document when it is one, else the text;
// nothing when it is neither JSON nor UTF-8 text.
std::optional<Value> body_variable(std::string body) {
  if (body.empty()) {
    return Value();
  }
  if (!runtime::is_json_document(body) && !is_valid_utf8(body)) {
    return std::nullopt;
  }
  return runtime::body_value(std::move(body));
}

Value headers_variable(const Request& request) {
  std::vector<std::pair<std::string, std::string>> joined;
  std::unordered_map<std::string_view, std::size_t> position;  // of a name in `joined`
  for (const auto& [name, value] : request.headers) {
    // Repeated fields are joined as HTTP allows; a value that is not UTF-8 is left out.
    if (!is_valid_utf8(value)) {
      continue;
    }
    auto [found, fresh] = position.try_emplace(name, joined.size());
    if (fresh) {
      joined.emplace_back(name, value);
    } else {
      joined[found->second].second.append(", ").append(value);
    }
  }
  std::vector<runtime::MapEntry> entries;
  entries.reserve(joined.size());
  for (auto& [name, value] : joined) {
    entries.push_back(runtime::MapEntry{name, runtime::make_string(std::move(value))});
  }
  return Value(Value::Map::from_entries(std::move(entries)));
}

std::string next_request_id(WorkerState& state) {
  char counter[24];
  std::snprintf(counter, sizeof counter, "%06llx",
                static_cast<unsigned long long>(state.next_request++));
  return state.id_prefix + "-" + counter;
}

// The answer to one parsed request; `route` receives the matched route's display text.
runtime::Task<HttpResponse> answer(std::shared_ptr<WorkerState> state, std::size_t table,
                                   ConnectionRecord& record, const Request& request,
                                   std::string request_id, std::string& route, bool& head) {
  std::string_view target = request.target;
  if (!target.starts_with('/')) {
    co_return error_response(400, "BadRequest", "the request target must be a path");
  }
  std::size_t hash = target.find('#');
  target = target.substr(0, hash);
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

  RouteMatch match = match_route(state->tables[table], request.method, path);
  if (std::holds_alternative<RouteMatch::NotFound>(match.node)) {
    co_return error_response(404, "NotFound", "no route for this path");
  }
  if (auto* bad = std::get_if<RouteMatch::BadPath>(&match.node)) {
    co_return error_response(400, "BadRequest", bad->message);
  }
  if (auto* other = std::get_if<RouteMatch::MethodNotAllowed>(&match.node)) {
    HttpResponse response =
        error_response(405, "MethodNotAllowed", "the path is served for other methods");
    response.headers.emplace_back("Allow", other->allow);
    co_return response;
  }
  auto& found = std::get<RouteMatch::Found>(match.node);
  route = found.route->display;
  head = head || found.head_via_get;

  std::optional<std::pair<Value, Value>> queries = query_values(query);
  if (!queries) {
    co_return error_response(400, "BadRequest",
                             "the query holds a broken percent escape or text that is not UTF-8");
  }
  std::optional<Value> body = body_variable(request.body);
  if (!body) {
    co_return error_response(400, "BadRequest", "the body is neither JSON nor UTF-8 text");
  }
  runtime::Environment bindings = std::move(found.params);
  bindings.insert_or_assign("query", std::move(queries->first));
  bindings.insert_or_assign("query_all", std::move(queries->second));
  bindings.insert_or_assign("body", std::move(*body));
  bindings.insert_or_assign("headers", headers_variable(request));

  runtime::OneShot reply(runtime::EventLoop::current());
  auto slot = std::make_shared<RouteRun>();
  record.phase = ConnectionPhase::Running;
  record.deadline = Clock::now() + state->options.request_timeout;
  record.reply.emplace(reply);
  // The route runs as a task of its own, tagged by its slot, so the connection can stop waiting
  // for it at the request deadline and then end it with every upstream request it still has in
  // flight.
  const void* run_tag = &slot->host;
  (void)runtime::EventLoop::current().spawn_tagged(
      run_request(state->context, found.route->plan->run, std::move(bindings), slot, reply),
      run_tag);
  co_await reply.wait();
  record.reply.reset();
  if (!slot->outcome.has_value()) {
    runtime::EventLoop::current().cancel_tagged(run_tag);
    co_return error_response(504, "Timeout", "the request took longer than its time limit",
                             request_id);
  }
  co_return route_response(std::move(*slot->outcome), state->markers, request_id);
}

// The path of `target` for the log: without its query (which may carry tokens), and with
// bytes outside printable ASCII escaped.
std::string logged_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void log_request(WorkerState& state, std::string_view method, std::string_view path, int status,
                 std::size_t bytes, Clock::duration duration, std::string_view request_id,
                 std::string_view route, std::string_view failure) {
  double millis = std::chrono::duration<double, std::milli>(duration).count();
  std::string redacted = failure.empty() ? std::string() : state.redactions.apply(failure);
  failure = redacted;
  std::string line;
  if (state.options.log_format == LogFormat::Json) {
    line = "{\"method\":";
    append_json_string(line, method);
    line += ",\"path\":";
    append_json_string(line, path);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"status\":%d,\"bytes\":%zu,\"duration_ms\":%.3f",
                  status, bytes, millis);
    line += numbers;
    line += ",\"request_id\":";
    append_json_string(line, request_id);
    if (!failure.empty()) {
      line += ",\"route\":";
      append_json_string(line, route);
      line += ",\"failure\":";
      append_json_string(line, failure);
    }
    line += "}\n";
  } else {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " %d %zu %.3fms ", status, bytes, millis);
    line = std::string(method) + " " + std::string(path) + numbers + std::string(request_id) + "\n";
    if (!failure.empty()) {
      line += std::string(request_id) + " failed in route `" + std::string(route) +
              "`: " + std::string(failure) + "\n";
    }
  }
  state.pending_log += line;
  // A flood of requests between two ticks must not grow the queue without bound.
  if (state.pending_log.size() > 256 * 1024) {
    flush_log(state);
  }
}

void flush_log(WorkerState& state) {
  if (!state.pending_log.empty()) {
    std::fwrite(state.pending_log.data(), 1, state.pending_log.size(), stderr);
    std::fflush(stderr);
    state.pending_log.clear();
  }
}

runtime::Task<void> refuse_connection(std::shared_ptr<WorkerState> state, int fd,
                                      std::string bytes) {
  ConnectionRecord record;
  record.fd = fd;
  record.phase = ConnectionPhase::Writing;
  record.deadline = Clock::now() + kLingerTime;
  ConnectionGuard guard(*state, record, false);
  if (co_await write_all(fd, std::move(bytes))) {
    co_await linger(record);
  }
}

runtime::Task<void> serve_connection(std::shared_ptr<WorkerState> state, std::size_t table,
                                     int fd) {
  ConnectionRecord record;
  record.fd = fd;
  ConnectionGuard guard(*state, record, true);
  const ServeOptions& options = state->options;
  std::string buffer;
  bool first = true;
  for (;;) {
    record.phase = ConnectionPhase::Idle;
    record.deadline = Clock::now() + (first ? options.header_timeout : options.idle_timeout);
    first = false;
    RequestReader reader(options.limits);
    RequestReader::Progress progress =
        buffer.empty() ? RequestReader::Progress::NeedMore : reader.feed(buffer);
    if (!buffer.empty() || progress != RequestReader::Progress::NeedMore) {
      record.phase = ConnectionPhase::Reading;
    }
    auto started = Clock::now();
    bool sent_continue = false;
    while (progress == RequestReader::Progress::NeedMore) {
      if (record.phase == ConnectionPhase::Idle && state->stopping) {
        co_return;
      }
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (record.phase == ConnectionPhase::Idle) {
          record.phase = ConnectionPhase::Reading;
          record.deadline = Clock::now() + options.header_timeout;
          started = Clock::now();
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        progress = reader.feed(buffer);
        if (progress == RequestReader::Progress::NeedMore && !sent_continue &&
            reader.header_done() && reader.expects_continue()) {
          sent_continue = true;
          if (!co_await write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            co_return;
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await runtime::readable(fd);
        continue;
      }
      // The peer closed, the connection broke, or the sweeper shut the reading side down at
      // the deadline: a request half read then gets 408 (best effort).
      if (record.expired && record.phase == ConnectionPhase::Reading) {
        HttpResponse timeout =
            error_response(408, "RequestTimeout", "the request was not received in time");
        std::string bytes = serialize_response(timeout, WriteOptions{.keep_alive = false});
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        log_request(*state, "-", "-", 408, 0, Clock::now() - started, "-", "", "");
      }
      co_return;
    }
    if (progress == RequestReader::Progress::Failed) {
      int status = reader.failure_status();
      HttpResponse failed =
          status == 413   ? error_response(413, "PayloadTooLarge", "the body is over the limit")
          : status == 431 ? error_response(431, "HeaderTooLarge", "the header is over the limit")
                          : error_response(400, "BadRequest", "the request is not valid HTTP/1.1");
      std::string bytes = serialize_response(failed, WriteOptions{.keep_alive = false});
      record.phase = ConnectionPhase::Writing;
      record.deadline = Clock::now() + options.idle_timeout;
      if (co_await write_all(fd, bytes)) {
        co_await linger(record);
      }
      log_request(*state, "-", "-", status, failed.body.size(), Clock::now() - started, "-", "",
                  "");
      co_return;
    }

    Request request = reader.take();
    std::string request_id = next_request_id(*state);
    std::string route;
    bool head = request.method == "HEAD";
    HttpResponse response = co_await answer(state, table, record, request, request_id, route, head);
    bool keep_alive = request.keep_alive && !state->stopping;
    const std::string* accept = request.header("accept-encoding");
    std::string bytes = serialize_response(
        response, WriteOptions{.head = head,
                               .keep_alive = keep_alive,
                               .announce_keep_alive = keep_alive && request.http10,
                               .gzip = accept && accepts_gzip(*accept),
                               .request_id = request_id});
    std::size_t body_bytes = head ? 0 : bytes.size() - (bytes.find("\r\n\r\n") + 4);
    record.phase = ConnectionPhase::Writing;
    record.deadline = Clock::now() + options.idle_timeout;
    bool written = co_await write_all(fd, std::move(bytes));
    log_request(*state, request.method, logged_path(request.target), response.status, body_bytes,
                Clock::now() - started, request_id, route, response.failure);
    if (!written || !keep_alive) {
      co_return;
    }
  }
}

}  // namespace quarn::serve
