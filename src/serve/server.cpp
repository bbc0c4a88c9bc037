// The serve entry: compiling, binding, the accept loops, the deadline sweeper and the graceful
// stop of one worker, and the supervisor that keeps `--workers N` processes running.
#include "serve/server.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <variant>

#include "analysis/driver.h"
#include "frontend/program_run.h"
#include "runtime/net/http_live_transport.h"
#include "serve/connection.h"
#include "serve/response.h"
#include "syntax/lexer.h"
#include "syntax/render.h"

namespace quarn::serve {
namespace {

// How often the sweeper looks for connections past their deadline.
constexpr std::chrono::milliseconds kSweepPeriod{50};
// How long the accept loop pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{50};
// How much longer than a request may run an upstream request without a timeout of its own may.
constexpr std::chrono::milliseconds kUpstreamTimeoutMargin{1000};
// A crashed worker is restarted at most this often.
constexpr std::chrono::milliseconds kRestartPause{200};

// The write end of the pipe the signal handler reports SIGTERM and SIGINT on.
int stop_pipe_write = -1;

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_write, &byte, 1);
  errno = saved;
}

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct Listener {
  int fd = -1;
  std::size_t table = 0;
  std::uint16_t port = 0;  // as bound (a requested 0 becomes the port the system chose)
};

// A listening socket on `host`:`port`; SO_REUSEPORT lets worker processes share it.
// With `listen` false the socket only holds the port (the supervisor's, so that worker sockets
// can bind it and a port chosen by the system stays reserved across worker restarts); the
// system never hands connections to a socket that does not listen.
Result<Listener> bind_listener(const std::string& host, std::uint16_t port, bool reuse_port,
                               bool listen = true) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    return Failure{"cannot resolve `" + host + "`: " + gai_strerror(error)};
  }
  std::string last_error = "no address";
  for (addrinfo* address = found; address; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0 &&
        (!listen || ::listen(fd, 1024) == 0)) {
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      std::uint16_t actual = bound.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      freeaddrinfo(found);
      return Listener{fd, 0, actual};
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  return Failure{"cannot listen on " + host + ":" + service + ": " + last_error};
}

runtime::Task<void> accept_loop(std::shared_ptr<WorkerState> state, Listener listener) {
  while (!state->stopping) {
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await runtime::readable(listener.fd);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        co_await runtime::sleep_for(kOutOfDescriptorsPause);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        co_return;  // shut down for the stop
      }
      continue;
    }
    if (state->served >= state->options.max_connections) {
      HttpResponse busy = error_response(503, "Unavailable", "too many open connections");
      busy.headers.emplace_back("Retry-After", "1");
      log_request(*state, "-", "-", 503, busy.body.size(), {}, "-", "", "");
      (void)runtime::spawn(refuse_connection(
          state, fd, serialize_response(busy, WriteOptions{.keep_alive = false})));
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)runtime::spawn(serve_connection(state, listener.table, fd));
  }
}

// Ends what is past its deadline: a read or write is cut off by shutting the socket down (the
// connection task wakes and finds `expired`), a running route is answered 504.
runtime::Task<void> sweep_deadlines(std::shared_ptr<WorkerState> state) {
  for (;;) {
    co_await runtime::sleep_for(kSweepPeriod);
    flush_log(*state);
    Clock::time_point now = Clock::now();
    for (ConnectionRecord* record : state->connections) {
      if (record->deadline > now || record->expired) {
        continue;
      }
      if (record->phase == ConnectionPhase::Running) {
        if (record->reply) {
          record->reply->fire();
        }
        continue;
      }
      record->expired = true;
      ::shutdown(record->fd, record->phase == ConnectionPhase::Writing ? SHUT_RDWR : SHUT_RD);
    }
  }
}

// Waits for SIGTERM or SIGINT, then stops accepting and wakes every idle connection so it
// closes; requests in flight go on.
runtime::Task<void> await_stop(std::shared_ptr<WorkerState> state, int signals,
                               std::vector<Listener> listeners, runtime::OneShot stopped) {
  for (;;) {
    char bytes[16];
    ssize_t n = ::read(signals, bytes, sizeof bytes);
    if (n > 0) {
      break;
    }
    co_await runtime::readable(signals);
  }
  state->stopping = true;
  for (const Listener& listener : listeners) {
    ::shutdown(listener.fd, SHUT_RD);
  }
  for (ConnectionRecord* record : state->connections) {
    if (record->phase == ConnectionPhase::Idle) {
      ::shutdown(record->fd, SHUT_RD);
    }
  }
  stopped.fire();
}

runtime::Task<void> run_worker(std::shared_ptr<WorkerState> state, std::vector<Listener> listeners,
                               int signals) {
  runtime::OneShot stopped(runtime::EventLoop::current());
  for (const Listener& listener : listeners) {
    (void)runtime::spawn(accept_loop(state, listener));
  }
  (void)runtime::spawn(sweep_deadlines(state));
  (void)runtime::spawn(await_stop(state, signals, listeners, stopped));
  co_await stopped.wait();
  Clock::time_point deadline = Clock::now() + state->options.drain_timeout;
  while (!state->connections.empty() && Clock::now() < deadline) {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  flush_log(*state);
}

// A pipe whose read end turns readable on SIGTERM or SIGINT.
Result<int> install_stop_signals() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Failure{std::string("cannot create a pipe: ") + std::strerror(errno)};
  }
  stop_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return fds[0];
}

std::string process_id_prefix() {
  std::random_device source;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08x", source());
  return prefix;
}

// What a run executes of `program`, with a `timeout` of `limit` on every endpoint that sets none
// (an entry of any form counts). A request the server has stopped waiting for (it answered 504)
// keeps running; an endpoint without a timeout could keep it, and what it holds, for ever. The
// limit is a little longer than a request may run, so that a slow upstream still shows as the
// request's timeout (504), not as its own (502).
runtime::RunnableProgram with_default_timeouts(const analysis::CheckedProgram& program,
                                               std::chrono::milliseconds limit) {
  std::vector<runtime::EndpointSettings> endpoints = runtime::endpoint_settings(program.program);
  // Endpoint ids count the endpoint declarations in source order.
  std::size_t id = 0;
  for (const syntax::Item& item : program.program.items) {
    const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node);
    if (!endpoint) {
      continue;
    }
    if (std::none_of(endpoint->config.begin(), endpoint->config.end(),
                     [](const syntax::ConfigEntry& entry) { return entry.key == "timeout"; })) {
      endpoints.at(id).config.timeout_ms = static_cast<std::uint64_t>(limit.count());
    }
    ++id;
  }
  return runtime::runnable_program(program, std::move(endpoints));
}

// One worker: its own event loop, run context and connections on `listeners`.
int run_worker_process(const analysis::CheckedProgram& program, const ServeOptions& options,
                       const std::vector<RouteTable>& tables, const ReturnMarkers& markers,
                       const std::vector<Listener>& listeners,
                       const runtime::Redactions& redactions) {
  Result<int> signals = install_stop_signals();
  if (!signals.ok()) {
    print_line("quarn serve: " + signals.failure().message);
    return 1;
  }
  auto state = std::make_shared<WorkerState>();
  state->options = options;
  state->context = runtime::prepare_run(
      with_default_timeouts(program, options.request_timeout + kUpstreamTimeoutMargin),
      runtime::RunMode{}, {}, runtime::make_http_transport());
  state->tables = tables;
  state->markers = markers;
  state->redactions = redactions;
  state->id_prefix = process_id_prefix();
  std::optional<runtime::EventLoop> loop;
  try {
    loop.emplace();
    loop->run_until_complete(run_worker(state, listeners, signals.value()));
  } catch (const std::exception& error) {
    flush_log(*state);
    print_line(std::string("quarn serve: ") + error.what());
    return 1;
  }
  loop->shutdown();
  loop.reset();
  return 0;
}

// A worker process of several: binds its own sockets to the ports `reserved` holds
// (SO_REUSEPORT: the system spreads connections over the workers), tells the supervisor on
// `ready`, then serves.
int run_pooled_worker(const analysis::CheckedProgram& program, const ServeOptions& options,
                      const std::vector<RouteTable>& tables, const ReturnMarkers& markers,
                      const std::vector<Listener>& reserved, int ready,
                      const runtime::Redactions& redactions) {
  std::vector<Listener> listeners;
  for (const Listener& port : reserved) {
    ::close(port.fd);
    Result<Listener> listener = bind_listener(options.host, port.port, true);
    if (!listener.ok()) {
      print_line("quarn serve: " + listener.failure().message);
      return 1;
    }
    listener.value().table = port.table;
    listeners.push_back(listener.value());
  }
  if (ready >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(ready, &byte, 1);
    ::close(ready);
  }
  return run_worker_process(program, options, tables, markers, listeners, redactions);
}

// Runs `workers` worker processes and starts a new one whenever one dies other than by the stop;
// forwards SIGTERM and SIGINT to them and returns when all have exited.
// `worker` receives the write end of a pipe to report readiness on; supervise returns once
// the first `workers` have reported (or ended) through `on_ready` first.
int supervise(int workers, const std::function<int(int)>& worker,
              const std::function<void()>& on_ready) {
  Result<int> signals = install_stop_signals();
  if (!signals.ok()) {
    print_line("quarn serve: " + signals.failure().message);
    return 1;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    print_line(std::string("quarn serve: cannot create a pipe: ") + std::strerror(errno));
    return 1;
  }
  std::vector<pid_t> children;
  auto start = [&]() -> pid_t {
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
      ::close(signals.value());
      ::close(stop_pipe_write);
      if (ready[0] >= 0) {
        ::close(ready[0]);
      }
      std::_Exit(worker(ready[1]));
    }
    return child;
  };
  for (int i = 0; i < workers; ++i) {
    children.push_back(start());
  }
  // Blocking reads: each worker writes one byte once its sockets listen, or dies and closes
  // its end; the write end here is closed first so that the reads cannot wait forever.
  ::close(ready[1]);
  for (int i = 0; i < workers; ++i) {
    char byte;
    if (::read(ready[0], &byte, 1) != 1) {
      break;
    }
  }
  ::close(ready[0]);
  ready[0] = ready[1] = -1;  // a restarted worker has nobody to tell
  on_ready();
  bool stopping = false;
  while (!children.empty()) {
    char bytes[16];
    if (!stopping && ::read(signals.value(), bytes, sizeof bytes) > 0) {
      stopping = true;
      for (pid_t child : children) {
        kill(child, SIGTERM);
      }
    }
    int status = 0;
    pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended <= 0) {
      usleep(50'000);
      continue;
    }
    std::erase(children, ended);
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!stopping && !clean) {
      print_line("quarn serve: worker " + std::to_string(ended) + " ended (" +
                 (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                      : "status " + std::to_string(WEXITSTATUS(status))) +
                 "); starting another");
      usleep(static_cast<useconds_t>(kRestartPause.count() * 1000));
      children.push_back(start());
    }
  }
  return 0;
}

// Redactions for every environment variable the program text names (`$NAME`).
runtime::Redactions environment_redactions(const std::string& text) {
  std::vector<std::string> names;
  for (const syntax::Token& token : syntax::tokenize(text).tokens) {
    if (token.kind == syntax::TokenKind::EnvVar) {
      names.emplace_back(token.text);
    }
  }
  return runtime::Redactions::from_environment(names);
}

}  // namespace

int serve_program(const std::string& text, const std::string& source_name,
                  const ServeOptions& options) {
  analysis::CompileOutcome compiled = analysis::compile_source(text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    std::fputs(syntax::render_diagnostics(*diagnostics, text, source_name).c_str(), stderr);
    return 1;
  }
  const analysis::CheckedProgram& program = std::get<analysis::CheckedProgram>(compiled);
  std::vector<const analysis::PlannedServer*> servers;
  for (const analysis::PlannedServer& server : program.servers) {
    if (!options.server || server.name == *options.server) {
      servers.push_back(&server);
    }
  }
  if (servers.empty()) {
    print_line(options.server
                   ? "quarn serve: the program declares no server `" + *options.server + "`"
                   : "quarn serve: the program declares no server");
    return options.server ? 2 : 1;
  }
  if (servers.size() > 1) {
    for (const analysis::PlannedServer* server : servers) {
      if (!server->port || options.port) {
        print_line(
            "quarn serve: the program declares several servers; choose one with "
            "`--server NAME`, or give each its own `port` setting");
        return 2;
      }
    }
  }

  ReturnMarkers markers = ReturnMarkers::draw();
  runtime::Redactions redactions = environment_redactions(text);
  std::vector<RouteTable> tables;
  std::vector<Listener> listeners;
  std::vector<std::string> lines;
  bool pooled = options.workers > 1;
  for (const analysis::PlannedServer* server : servers) {
    std::uint16_t port = options.port ? *options.port : server->port ? *server->port : 8080;
    Result<Listener> listener = bind_listener(options.host, port, pooled, !pooled);
    if (!listener.ok()) {
      print_line("quarn serve: " + listener.failure().message);
      return 1;
    }
    listener.value().table = tables.size();
    tables.push_back(build_route_table(*server, markers));
    listeners.push_back(listener.value());
    std::string host =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    lines.push_back("quarn serve: server `" + server->name + "` listening on http://" + host + ":" +
                    std::to_string(listener.value().port) + " (" +
                    std::to_string(server->routes.size()) + " routes, " +
                    std::to_string(options.workers) +
                    (options.workers == 1 ? " worker)" : " workers)"));
  }
  auto announce = [&] {
    for (const std::string& line : lines) {
      print_line(line);
    }
  };
  if (!pooled) {
    announce();
    return run_worker_process(program, options, tables, markers, listeners, redactions);
  }
  return supervise(
      options.workers,
      [&](int ready) {
        return run_pooled_worker(program, options, tables, markers, listeners, ready, redactions);
      },
      announce);
}

}  // namespace quarn::serve
