// The task type and the event loop: start and join order, timers, failures at join, teardown of
// pending frames, descriptor waits and the wait hook, and real transfers through the reactor
// against a loopback HTTP server: thousands at once, interleaved with timers, abandoned at
// shutdown.
#include "runtime/net/event_loop.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/loopback_listener.h"
#include "runtime/loopback_server.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Log = std::vector<std::string>;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Counts live copies, so a test can see that every frame holding one was destroyed.
int live_sentinels = 0;
struct Sentinel {
  Sentinel() { ++live_sentinels; }
  Sentinel(const Sentinel&) { ++live_sentinels; }
  ~Sentinel() { --live_sentinels; }
};

Task<int> record(Log* log, std::string name, int value) {
  log->push_back(name);
  co_return value;
}

Task<void> sleep_then_record(Log* log, std::string name, std::chrono::milliseconds duration) {
  co_await sleep_for(duration);
  log->push_back(name);
}

// ---------------------------------------------------------------------------------------------
// Scheduling and joins

TEST(EventLoop, SpawnedTasksStartInSpawnOrderOnceTheSpawnerSuspends) {
  Log log;
  EventLoop loop;
  int result = loop.run_until_complete([](Log* log) -> Task<int> {
    JoinHandle<int> a = spawn(record(log, "a", 1));
    JoinHandle<int> b = spawn(record(log, "b", 2));
    log->push_back("spawned");
    JoinResult<int> second = co_await b;  // joined out of spawn order
    log->push_back("joined b");
    JoinResult<int> first = co_await a;
    log->push_back("joined a");
    co_return first.value() * 10 + second.value();
  }(&log));
  EXPECT_EQ(result, 12);
  EXPECT_EQ(log, (Log{"spawned", "a", "b", "joined b", "joined a"}));
  EXPECT_EQ(loop.pending_tasks(), 0u);
}

TEST(EventLoop, JoiningAFinishedTaskDoesNotSuspend) {
  Log log;
  EventLoop loop;
  loop.run_until_complete([](Log* log) -> Task<void> {
    JoinHandle<int> done = spawn(record(log, "task", 7));
    co_await sleep_for(5ms);
    EXPECT_TRUE(done.finished());
    // Had the join suspended, the freshly spawned task would run before "joined".
    JoinHandle<int> other = spawn(record(log, "other", 0));
    JoinResult<int> value = co_await done;
    log->push_back("joined " + std::to_string(value.value()));
    co_await other;
  }(&log));
  EXPECT_EQ(log, (Log{"task", "joined 7", "other"}));
}

Task<int> leaf(int value) {
  co_await sleep_for(1ms);
  co_return value;
}

Task<int> branch(int base) {
  JoinHandle<int> left = spawn(leaf(base));
  JoinHandle<int> right = spawn(leaf(base + 1));
  co_return (co_await left).value() + (co_await right).value();
}

TEST(EventLoop, SpawnedTasksSpawnAndJoinTheirOwn) {
  EventLoop loop;
  int sum = loop.run_until_complete([]() -> Task<int> {
    JoinHandle<int> first = spawn(branch(10));
    JoinHandle<int> second = spawn(branch(20));
    co_return (co_await first).value() + (co_await second).value();
  }());
  EXPECT_EQ(sum, 10 + 11 + 20 + 21);
}

Task<void> fire_after(OneShot signal, std::chrono::milliseconds delay, Log* log, std::string name) {
  co_await sleep_for(delay);
  log->push_back(name);
  signal.fire();
}

TEST(EventLoop, OneShotWakesItsWaiterAtTheFirstFireOnly) {
  Log log;
  EventLoop loop;
  loop.run_until_complete([](Log* log) -> Task<void> {
    OneShot signal(EventLoop::current());
    // A reply racing its deadline: whichever fires first wakes the waiter, the other is a no-op.
    JoinHandle<void> reply = spawn(fire_after(signal, 5ms, log, "reply"));
    JoinHandle<void> deadline = spawn(fire_after(signal, 60ms, log, "deadline"));
    Clock::time_point start = Clock::now();
    co_await signal.wait();
    log->push_back("woken");
    EXPECT_LT(elapsed_ms(start), 50);
    EXPECT_TRUE(signal.fired());
    co_await deadline;
    co_await reply;
    // A fired signal lets the next waiter through at once.
    co_await signal.wait();
    log->push_back("again");
  }(&log));
  EXPECT_EQ(log, (Log{"reply", "woken", "deadline", "again"}));
  EXPECT_EQ(loop.pending_tasks(), 0u);
}

TEST(EventLoop, RunUntilCompleteReturnsValuesAndRethrows) {
  EventLoop loop;
  EXPECT_EQ(loop.run_until_complete([]() -> Task<std::string> { co_return "text"; }()), "text");
  std::unique_ptr<int> owned = loop.run_until_complete(
      []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
  EXPECT_EQ(*owned, 5);
  int side_effect = 0;
  loop.run_until_complete([](int* out) -> Task<void> {
    co_await sleep_for(1ms);
    *out = 3;
  }(&side_effect));
  EXPECT_EQ(side_effect, 3);
  try {
    loop.run_until_complete([]() -> Task<int> {
      throw std::runtime_error("from the top");
      co_return 0;
    }());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "from the top");
  }
}

// ---------------------------------------------------------------------------------------------
// Failures

Task<int> fail_with(int kind) {
  co_await sleep_for(1ms);
  if (kind == 0) {
    throw std::runtime_error("boom");
  }
  if (kind == 1) {
    throw std::out_of_range("index 3 is out of range");
  }
  throw 42;
}

TEST(EventLoop, JoiningATaskThatThrewYieldsItsDescription) {
  struct Row {
    int kind;
    const char* description;
  };
  const Row rows[] = {
      {0, "boom"},
      {1, "index 3 is out of range"},
      {2, "task ended by an exception of unknown type"},
  };
  for (const Row& row : rows) {
    EventLoop loop;
    JoinResult<int> joined = loop.run_until_complete([](int kind) -> Task<JoinResult<int>> {
      co_return co_await spawn(fail_with(kind));
    }(row.kind));
    ASSERT_FALSE(joined.ok()) << row.description;
    EXPECT_EQ(joined.failure().message, row.description);
  }
}

TEST(EventLoop, AwaitingATaskRethrowsAtTheAwaiter) {
  EventLoop loop;
  std::string caught = loop.run_until_complete([]() -> Task<std::string> {
    try {
      co_await fail_with(0);
    } catch (const std::runtime_error& error) {
      co_return std::string("caught ") + error.what();
    }
    co_return "nothing";
  }());
  EXPECT_EQ(caught, "caught boom");
}

TEST(EventLoop, StalledRunFailsInsteadOfHanging) {
  EventLoop loop;
  // Nothing will ever resume this task: no timer, no transfer, no join.
  EXPECT_THROW(loop.run_until_complete(
                   [](Sentinel) -> Task<void> { co_await std::suspend_always{}; }(Sentinel{})),
               std::runtime_error);
  EXPECT_EQ(loop.pending_tasks(), 1u);
  loop.shutdown();
  EXPECT_EQ(live_sentinels, 0);
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST(EventLoop, SleepsOfSeveralTasksOverlap) {
  EventLoop loop;
  Log log;
  Clock::time_point start = Clock::now();
  loop.run_until_complete([](Log* log) -> Task<void> {
    std::vector<JoinHandle<void>> handles;
    for (const char* name : {"a", "b", "c"}) {
      handles.push_back(spawn(sleep_then_record(log, name, 250ms)));
    }
    for (JoinHandle<void>& handle : handles) {
      co_await handle;
    }
  }(&log));
  long took = elapsed_ms(start);
  EXPECT_GE(took, 250);
  // One after another they take 750 ms; the margin is for a busy machine.
  EXPECT_LT(took, 600) << "sleeps ran one after another";
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
}

TEST(EventLoop, TimersFireByDeadlineThenByStartOrder) {
  struct Row {
    const char* name;
    std::vector<int> sleeps_ms;  // one task per entry, spawned in this order
    Log finish_order;
  };
  const Row rows[] = {
      {"distinct", {30, 10, 20}, {"1", "2", "0"}},
      {"equal durations finish in start order", {15, 15, 15}, {"0", "1", "2"}},
      {"zero and negative sleeps only yield", {5, 0, -5, 0}, {"1", "2", "3", "0"}},
  };
  for (const Row& row : rows) {
    EventLoop loop;
    Log log;
    loop.run_until_complete([](Log* log, std::vector<int> sleeps) -> Task<void> {
      std::vector<JoinHandle<void>> handles;
      for (std::size_t i = 0; i < sleeps.size(); ++i) {
        handles.push_back(
            spawn(sleep_then_record(log, std::to_string(i), std::chrono::milliseconds(sleeps[i]))));
      }
      for (JoinHandle<void>& handle : handles) {
        co_await handle;
      }
    }(&log, row.sleeps_ms));
    EXPECT_EQ(log, row.finish_order) << row.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Frames and stack

Task<int> one() {
  co_return 1;
}

Task<long> sum_of_ones(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) {
    sum += co_await one();
  }
  co_return sum;
}

Task<long> depth(int levels) {
  if (levels == 0) {
    co_return 0;
  }
  co_return 1 + co_await depth(levels - 1);
}

// Both loops would exhaust the native stack if awaiting and finishing nested a call per await.
TEST(EventLoop, AwaitChainsDoNotGrowTheStack) {
  EventLoop loop;
  EXPECT_EQ(loop.run_until_complete(sum_of_ones(1'000'000)), 1'000'000);
  EXPECT_EQ(loop.run_until_complete(depth(100'000)), 100'000);
}

Task<void> sleep_holding(Sentinel, std::chrono::hours duration) {
  co_await sleep_for(duration);
}

Task<void> await_sleeper(Sentinel) {
  co_await sleep_holding(Sentinel{}, 1h);
}

Task<void> join_holding(Sentinel, JoinHandle<void> handle) {
  co_await handle;
}

Task<void> never_started(Sentinel) {
  co_return;
}

TEST(EventLoop, ShutdownDestroysEveryPendingFrame) {
  live_sentinels = 0;
  EventLoop loop;
  loop.run_until_complete([]() -> Task<void> {
    JoinHandle<void> ignored = spawn(sleep_holding(Sentinel{}, 1h));
    JoinHandle<void> nested = spawn(await_sleeper(Sentinel{}));
    JoinHandle<void> joined = spawn(join_holding(Sentinel{}, spawn(sleep_holding(Sentinel{}, 1h))));
    JoinHandle<void> failed = spawn([]() -> Task<void> {
      throw std::runtime_error("never joined");
      co_return;
    }());
    co_await sleep_for(5ms);  // every task above is now suspended or finished
    JoinHandle<void> late = spawn(never_started(Sentinel{}));
  }());
  // Pending: the sleeper, the nested sleeper (two frames and the argument temporary alive across
  // its await), the joiner, the task it joins, and the one never started.
  EXPECT_EQ(loop.pending_tasks(), 5u);
  EXPECT_EQ(live_sentinels, 7);
  loop.shutdown();
  EXPECT_EQ(loop.pending_tasks(), 0u);
  EXPECT_EQ(live_sentinels, 0);
  // The loop stays usable after a shutdown.
  EXPECT_EQ(loop.run_until_complete(one()), 1);
}

// ---------------------------------------------------------------------------------------------
// Transfers

// A loopback HTTP server on its own thread: it accepts `connections` clients and reads each one's
// request head. When `answer` is set it then replies to every client at once, so a reply arrives
// only if all requests were in flight together; otherwise it waits for each client to hang up.
// testing::LoopbackServer answers each connection on a thread of its own as soon as its request
// is in, and stops without waiting for hang-ups, so it can show neither.
class GatheringServer {
 public:
  GatheringServer(int connections, bool answer) {
    listener_ = testing::open_loopback_listener(std::max(8, connections), port_);
    set_receive_timeout(listener_);  // accept gives up too, so a broken test cannot hang
    thread_ = std::thread([this, connections, answer] { serve(connections, answer); });
  }
  ~GatheringServer() {
    thread_.join();
    close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static void set_receive_timeout(int socket) {
    timeval timeout{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Reads up to the end of the request head and returns the request path.
  static std::string read_request_path(int client) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return "";
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
  }

  void serve(int connections, bool answer) {
    std::vector<std::pair<int, std::string>> clients;
    for (int i = 0; i < connections; ++i) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) {
        break;
      }
      set_receive_timeout(client);
      clients.emplace_back(client, read_request_path(client));
    }
    for (auto& [client, path] : clients) {
      if (answer) {
        std::string body = "hello " + path;
        std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
        send(client, response.data(), response.size(), MSG_NOSIGNAL);
      } else {
        char byte;
        while (recv(client, &byte, 1, 0) > 0) {
        }
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(handle); }
};

struct Fetched {
  int code = -1;
  long status = 0;
  std::string body;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

Task<Fetched> fetch(std::string url, long timeout_ms, Sentinel) {
  EasyHandle easy;
  Fetched fetched;
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &fetched.body);
  fetched.code = co_await perform(easy.handle);
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &fetched.status);
  co_return fetched;
}

TEST(EventLoopTransfer, OneTransferCompletes) {
  GatheringServer server(1, true);
  EventLoop loop;
  Fetched fetched = loop.run_until_complete(fetch(server.url("/one"), 5000, Sentinel{}));
  EXPECT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "hello /one");
}

// The server answers neither request before it has received both.
TEST(EventLoopTransfer, ConcurrentTransfersOverlap) {
  GatheringServer server(2, true);
  EventLoop loop;
  auto [first, second] = loop.run_until_complete(
      [](std::string a, std::string b) -> Task<std::pair<Fetched, Fetched>> {
        JoinHandle<Fetched> first = spawn(fetch(a, 5000, Sentinel{}));
        JoinHandle<Fetched> second = spawn(fetch(b, 5000, Sentinel{}));
        Fetched one = (co_await first).value();
        co_return std::pair{one, (co_await second).value()};
      }(server.url("/a"), server.url("/b")));
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.body, "hello /a");
  EXPECT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.body, "hello /b");
}

// curl's own deadlines must end the reactor's wait, or per-request timeouts would be late.
TEST(EventLoopTransfer, RequestTimeoutEndsTheTransferOnTime) {
  GatheringServer server(1, false);
  EventLoop loop;
  Clock::time_point start = Clock::now();
  Fetched fetched = loop.run_until_complete(fetch(server.url("/slow"), 200, Sentinel{}));
  EXPECT_EQ(fetched.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(elapsed_ms(start), 900);
}

TEST(EventLoopTransfer, RefusedConnectionReportsItsCode) {
  int port = 0;
  {
    // Bind and release a port so nothing listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    close(probe);
  }
  EventLoop loop;
  Fetched fetched = loop.run_until_complete(
      fetch("http://127.0.0.1:" + std::to_string(port) + "/", 5000, Sentinel{}));
  EXPECT_EQ(fetched.code, CURLE_COULDNT_CONNECT);
}

TEST(EventLoopTransfer, ShutdownAbandonsATransferInFlight) {
  live_sentinels = 0;
  GatheringServer server(1, false);  // ends once the abandoned client hangs up
  EventLoop loop;
  loop.run_until_complete([](std::string url) -> Task<void> {
    JoinHandle<Fetched> abandoned = spawn(fetch(url, 60'000, Sentinel{}));
    co_await sleep_for(50ms);
  }(server.url("/never")));
  EXPECT_EQ(loop.pending_tasks(), 1u);
  EXPECT_EQ(live_sentinels, 1);
  loop.shutdown();
  EXPECT_EQ(live_sentinels, 0);
}

// Runs sharing one loop are told apart by their tags: spawned tasks inherit the spawner's tag
// across every kind of wait, and cancelling a tag ends exactly its tasks (a transfer in flight
// too: the server sees the connection close), including one not yet started, while the others
// go on.
TEST(EventLoopTransfer, CancellingATagEndsOnlyItsTasks) {
  live_sentinels = 0;
  std::optional<GatheringServer> server;
  server.emplace(1, false);  // ends once the cancelled client hangs up
  EventLoop loop;
  const int tag_a = 0, tag_b = 0;
  std::vector<std::pair<std::string, const void*>> seen;
  auto note = [&seen](std::string name) { seen.emplace_back(name, EventLoop::current_task_tag()); };
  auto run_a = [&note](std::string url) -> Task<void> {
    JoinHandle<Fetched> transfer = spawn(fetch(url, 60'000, Sentinel{}));
    JoinHandle<void> sleeper = spawn(sleep_holding(Sentinel{}, 1h));
    co_await sleep_for(1ms);
    note("a after sleep");
    co_await transfer;
    note("a after transfer");
  };
  auto run_b = [&note]() -> Task<void> {
    JoinHandle<void> child = spawn([](auto note) -> Task<void> {
      co_await sleep_for(30ms);
      note("b child");
    }(note));
    co_await child;
    note("b after join");
  };
  Clock::time_point start = Clock::now();
  loop.run_until_complete([&]() -> Task<void> {
    JoinHandle<void> a = loop.spawn_tagged(run_a(server->url("/a")), &tag_a);
    JoinHandle<void> b = loop.spawn_tagged(run_b(), &tag_b);
    JoinHandle<void> never = loop.spawn_tagged(never_started(Sentinel{}), &tag_a);
    loop.cancel_tagged(&tag_a);  // `never` is still in the ready queue: it must not start
    JoinHandle<void> a2 = loop.spawn_tagged(run_a(server->url("/a")), &tag_a);
    co_await sleep_for(10ms);
    EXPECT_EQ(live_sentinels, 2);  // a2's transfer and sleeper
    loop.cancel_tagged(&tag_a);
    EXPECT_EQ(live_sentinels, 0);
    co_await b;
  }());
  EXPECT_EQ(loop.pending_tasks(), 0u);
  using Seen = std::vector<std::pair<std::string, const void*>>;
  EXPECT_EQ(seen, (Seen{{"a after sleep", &tag_a}, {"b child", &tag_b}, {"b after join", &tag_b}}));
  EXPECT_EQ(EventLoop::current_task_tag(), nullptr);
  server.reset();  // joins the server: at once only if the client hung up
  EXPECT_LT(elapsed_ms(start), 2000);
}

// Thousands of clients in flight at once: the server answers none before it has read every
// request, so each transfer must make progress while the others wait.
TEST(EventLoopTransfer, ThousandsOfTransfersRunTogether) {
  constexpr int kTransfers = 2000;
  // Both ends of every connection live in this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kTransfers + 256 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kTransfers + 256);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  GatheringServer server(kTransfers, true);
  EventLoop loop;
  int ok = loop.run_until_complete([](const GatheringServer* server) -> Task<int> {
    std::vector<JoinHandle<Fetched>> handles;
    for (int i = 0; i < kTransfers; ++i) {
      handles.push_back(spawn(fetch(server->url("/" + std::to_string(i)), 30'000, Sentinel{})));
    }
    int ok = 0;
    for (int i = 0; i < kTransfers; ++i) {
      Fetched fetched = (co_await handles[i]).value();
      ok += fetched.code == CURLE_OK && fetched.body == "hello /" + std::to_string(i) ? 1 : 0;
    }
    co_return ok;
  }(&server));
  EXPECT_EQ(ok, kTransfers);
}

// Requests one after another reuse kept-alive connections, whose sockets stay registered in
// between; when the server closes a connection, the socket of the next one may take its number
// and must be registered afresh: every request completes, and no request costs more than one
// registration for each direction curl waits in.
TEST(EventLoopTransfer, KeptAliveSocketsAndReusedNumbersAreWatched) {
  constexpr int kRequests = 200;
  constexpr int kPerConnection = 10;
  testing::LoopbackServer server([](const testing::RecordedRequest& request, std::size_t) {
    testing::ScriptedResponse response{200, "hello " + request.target, {}};
    response.close = request.target.ends_with("9");  // every tenth request ends its connection
    return response;
  });
  EventLoop loop;
  int ok = loop.run_until_complete([](const testing::LoopbackServer* server) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      std::string path = "/" + std::to_string(i);
      Fetched fetched = co_await fetch(server->base() + path, 5000, Sentinel{});
      ok += fetched.code == CURLE_OK && fetched.body == "hello " + path ? 1 : 0;
    }
    co_return ok;
  }(&server));
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(server.connections(), std::size_t{kRequests / kPerConnection});
  EXPECT_LE(loop.registration_changes(),
            std::uint64_t{2 * kRequests + 2 * kRequests / kPerConnection});
}

// Timers keep their deadlines while the reactor waits on many sockets, and transfers finish
// while timers are pending.
TEST(EventLoopTransfer, TimersFireOnTimeAmongTransfers) {
  constexpr int kTransfers = 50;  // within the server's listen backlog: no connect is retried
  testing::LoopbackServer server([](const testing::RecordedRequest&, std::size_t) {
    return testing::ScriptedResponse{200, "ok", {}, 400ms};
  });
  EventLoop loop;
  Log log;
  Clock::time_point start = Clock::now();
  std::vector<long> woke_ms;
  loop.run_until_complete([](std::string url, Log* log, Clock::time_point start,
                             std::vector<long>* woke_ms) -> Task<void> {
    std::vector<JoinHandle<Fetched>> transfers;
    for (int i = 0; i < kTransfers; ++i) {
      transfers.push_back(spawn(fetch(url, 30'000, Sentinel{})));
    }
    auto timed = [](Log* log, std::string name, std::chrono::milliseconds duration,
                    Clock::time_point start, std::vector<long>* woke_ms) -> Task<void> {
      co_await sleep_for(duration);
      log->push_back(name);
      woke_ms->push_back(elapsed_ms(start));
    };
    JoinHandle<void> early = spawn(timed(log, "50ms", 50ms, start, woke_ms));
    JoinHandle<void> middle = spawn(timed(log, "100ms", 100ms, start, woke_ms));
    JoinHandle<void> late = spawn(timed(log, "900ms", 900ms, start, woke_ms));
    int ok = 0;
    for (JoinHandle<Fetched>& transfer : transfers) {
      ok += (co_await transfer).value().body == "ok" ? 1 : 0;
    }
    log->push_back(std::to_string(ok) + " transfers");
    co_await early;
    co_await middle;
    co_await late;
  }(server.base() + "/t", &log, start, &woke_ms));
  EXPECT_EQ(log, (Log{"50ms", "100ms", std::to_string(kTransfers) + " transfers", "900ms"}));
  ASSERT_EQ(woke_ms.size(), 3u);
  // Both well before the answers (400 ms), which a timer held up by the reactor would wait for.
  EXPECT_LT(woke_ms[0], 50 + 250) << "a timer waited for socket activity";
  EXPECT_LT(woke_ms[1], 100 + 250) << "a timer waited for socket activity";
}

// Shutdown with transfers in every state (connecting, waiting for an answer, not yet started)
// and sleepers among them frees every frame and leaves the reactor fit for the next run.
TEST(EventLoopTransfer, ShutdownWithManyTransfersInFlightLeavesTheLoopUsable) {
  live_sentinels = 0;
  constexpr int kTransfers = 300;
  testing::LoopbackServer silent([](const testing::RecordedRequest&, std::size_t) {
    return testing::ScriptedResponse{200, "late", {}, 60s};
  });
  EventLoop loop;
  loop.run_until_complete([](std::string url) -> Task<void> {
    for (int i = 0; i < kTransfers; ++i) {
      JoinHandle<Fetched> abandoned = spawn(fetch(url, 60'000, Sentinel{}));
      if (i % 50 == 0) {
        JoinHandle<void> sleeper = spawn(sleep_holding(Sentinel{}, 1h));
      }
    }
    co_await sleep_for(100ms);
    JoinHandle<Fetched> unstarted = spawn(fetch(url, 60'000, Sentinel{}));
  }(silent.base()));
  EXPECT_EQ(live_sentinels, kTransfers + kTransfers / 50 + 1);
  loop.shutdown();
  EXPECT_EQ(live_sentinels, 0);
  EXPECT_EQ(loop.pending_tasks(), 0u);

  GatheringServer next(1, true);
  Fetched fetched = loop.run_until_complete(fetch(next.url("/again"), 5000, Sentinel{}));
  EXPECT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.body, "hello /again");
}

// ---------------------------------------------------------------------------------------------
// Descriptor waits and the wait hook

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
};

Task<std::string> read_when_ready(int fd, Log* log) {
  co_await readable(fd);
  log->push_back("readable");
  char buffer[64];
  ssize_t got = read(fd, buffer, sizeof buffer);
  co_return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
}

Task<void> write_later(int fd, std::string text, std::chrono::milliseconds delay, Log* log) {
  co_await sleep_for(delay);
  co_await writable(fd);
  log->push_back("writing");
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(EventLoopDescriptors, WaitsResumeWhenTheDescriptorIsReady) {
  EventLoop loop;
  for (int round = 0; round < 3; ++round) {  // the same descriptors, watched afresh each round
    SocketPair pair;
    Log log;
    std::string got = loop.run_until_complete([](SocketPair* pair, Log* log) -> Task<std::string> {
      JoinHandle<std::string> reader = spawn(read_when_ready(pair->fds[0], log));
      JoinHandle<void> writer = spawn(write_later(pair->fds[1], "ping", 30ms, log));
      co_await writer;
      co_return (co_await reader).value();
    }(&pair, &log));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(log, (Log{"writing", "readable"}));
  }
  // A peer that hangs up makes the other end readable (read then sees the end).
  SocketPair pair;
  close(pair.fds[1]);
  pair.fds[1] = -1;
  Log log;
  EXPECT_EQ(loop.run_until_complete(read_when_ready(pair.fds[0], &log)), "");
}

TEST(EventLoopDescriptors, RefusedDescriptorsFailAtTheAwait) {
  EventLoop loop;
  int file = open("/dev/null", O_RDONLY);  // epoll cannot watch what never blocks
  ASSERT_GE(file, 0);
  for (int fd : {file, -1}) {
    Log log;
    EXPECT_THROW(loop.run_until_complete(read_when_ready(fd, &log)), std::system_error) << fd;
    EXPECT_TRUE(log.empty());
  }
  close(file);
}

// A wait that is torn down (shutdown) withdraws from the reactor: the descriptor's number,
// closed and handed out again, is watched afresh for its new owner.
TEST(EventLoopDescriptors, ShutdownWithdrawsWaitsAndNumbersAreReused) {
  live_sentinels = 0;
  EventLoop loop;
  int reused = -1;
  {
    SocketPair pair;
    reused = pair.fds[0];
    loop.run_until_complete([](int fd) -> Task<void> {
      JoinHandle<std::string> stuck = spawn([](int fd, Sentinel) -> Task<std::string> {
        Log log;
        co_return co_await read_when_ready(fd, &log);
      }(fd, Sentinel{}));
      co_await sleep_for(10ms);
    }(pair.fds[0]));
    EXPECT_EQ(live_sentinels, 1);
    loop.shutdown();
    EXPECT_EQ(live_sentinels, 0);
  }
  SocketPair next;  // the system hands out the lowest free numbers again
  EXPECT_TRUE(next.fds[0] == reused || next.fds[1] == reused);
  // A wait the reactor lost track of would block for ever; end it as a failure instead.
  Clock::time_point start = Clock::now();
  loop.set_wait_hook(100ms, [start] {
    if (elapsed_ms(start) > 5000) {
      throw std::runtime_error("the reused descriptor was never reported ready");
    }
  });
  Log log;
  std::string got = loop.run_until_complete([](SocketPair* pair, Log* log) -> Task<std::string> {
    JoinHandle<void> writer = spawn(write_later(pair->fds[1], "pong", 10ms, log));
    std::string got = co_await read_when_ready(pair->fds[0], log);
    co_await writer;
    co_return got;
  }(&next, &log));
  EXPECT_EQ(got, "pong");
}

void ignore_signal(int) {}

// The hook runs while the loop waits, at its period and at once when a signal interrupts the
// wait, and an exception it throws ends the run; the interrupted tasks stay pending.
TEST(EventLoopDescriptors, WaitHookCanEndALongWait) {
  struct Row {
    const char* name;
    std::chrono::milliseconds period;
    bool signal;  // SIGUSR1 after 50 ms
    int calls_before_throw;
  };
  const Row rows[] = {
      {"periodic", 20ms, false, 3},
      {"interrupted by a signal", 10s, true, 1},
  };
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the wait returns EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  for (const Row& row : rows) {
    live_sentinels = 0;
    EventLoop loop;
    int calls = 0;
    loop.set_wait_hook(row.period, [&calls, &row] {
      if (++calls >= row.calls_before_throw) {
        throw std::runtime_error("interrupted");
      }
    });
    pthread_t self = pthread_self();
    std::thread signaller;
    if (row.signal) {
      signaller = std::thread([self] {
        std::this_thread::sleep_for(50ms);
        pthread_kill(self, SIGUSR1);
      });
    }
    Clock::time_point start = Clock::now();
    EXPECT_THROW(loop.run_until_complete(sleep_holding(Sentinel{}, 1h)), std::runtime_error)
        << row.name;
    if (signaller.joinable()) {
      signaller.join();
    }
    EXPECT_LT(elapsed_ms(start), 1000) << row.name;
    EXPECT_EQ(calls, row.calls_before_throw) << row.name;
    EXPECT_EQ(loop.pending_tasks(), 1u) << row.name;
    loop.shutdown();
    EXPECT_EQ(live_sentinels, 0) << row.name;
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace quarn::runtime
