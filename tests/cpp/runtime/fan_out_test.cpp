// The fan-out driver and the request gate on a real event loop, without a network: results in
// input order, the lowest failing index, the window on live element tasks, log lines in element
// order, and the concurrency limit and shared requests surviving tasks that are destroyed while
// they wait.
#include "runtime/eval/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/eval/evaluate.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/request_gate.h"
#include "runtime/run_host.h"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// Element i sleeps (count - i) ms, so later elements finish first, and yields i * 10; the
// elements listed in `failing` fail. `alive` tracks the element tasks in existence.
struct Probe {
  std::size_t alive = 0;
  std::size_t peak = 0;
};

Task<Result<Value>> element(Probe* probe, std::size_t index, std::size_t count,
                            std::vector<std::size_t> failing) {
  ++probe->alive;
  probe->peak = std::max(probe->peak, probe->alive);
  co_await sleep_for(std::chrono::milliseconds(count - index));
  write_stdout_line("line " + std::to_string(index));
  --probe->alive;
  if (std::find(failing.begin(), failing.end(), index) != failing.end()) {
    co_return Failure{"boom " + std::to_string(index)};
  }
  co_return Value(Value::Int{static_cast<std::int64_t>(index) * 10});
}

Result<std::vector<Value>> drive(std::size_t count, std::size_t window,
                                 std::vector<std::size_t> failing, Probe& probe,
                                 std::vector<std::string>* lines = nullptr) {
  EventLoop loop;
  // Lines go to `lines` (ordered) or nowhere.
  std::vector<std::string> dropped;
  std::vector<std::string>* sink = lines != nullptr ? lines : &dropped;
  RunHost host;
  host.write_line = [sink](std::string_view line) { sink->emplace_back(line); };
  RunHostScope scope(&host);
  FanOutOptions options{
      .window = window, .ordered_logs = lines != nullptr, .label = "`f`", .element_index = {}};
  auto work = [&](std::size_t index) { return element(&probe, index, count, failing); };
  Result<std::vector<Value>> out = loop.run_until_complete(run_fan_out(count, options, work));
  loop.shutdown();
  return out;
}

TEST(FanOutDriver, ResultsInInputOrderWithinTheWindow) {
  Probe probe;
  Result<std::vector<Value>> values = drive(50, 8, {}, probe);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values.value().size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(value_to_text(values.value()[i]), std::to_string(i * 10));
  }
  EXPECT_EQ(probe.peak, 8u);
}

TEST(FanOutDriver, TheLowestFailingIndexIsReported) {
  Probe probe;
  // 7 fails first in time (it sleeps least), 3 fails later: 3 is the one named.
  Result<std::vector<Value>> values = drive(10, 10, {7, 3}, probe);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.failure().message, "element 3 of the fan-out `f` failed: boom 3");
}

TEST(FanOutDriver, LogLinesComeInElementOrder) {
  Probe probe;
  std::vector<std::string> lines;
  ASSERT_TRUE(drive(6, 6, {}, probe, &lines).ok());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 5"}));

  // A failure ends the elements still running (they carry tags of their own); the lines of
  // the elements up to the failing one are out, nothing of a later one is.
  Probe failing;
  lines.clear();
  Result<std::vector<Value>> values = drive(6, 2, {1}, failing, &lines);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.failure().message, "element 1 of the fan-out `f` failed: boom 1");
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1"}));
  EXPECT_EQ(failing.alive, 0u);
}

// Holds a slot of `limit` for `hold`, counting holders.
Task<void> holder(ConcurrencyLimit* limit, std::size_t* holding, std::size_t* peak,
                  std::chrono::milliseconds hold) {
  ConcurrencyLimit::Permit permit = co_await limit->acquire();
  ++*holding;
  *peak = std::max(*peak, *holding);
  co_await sleep_for(hold);
  --*holding;
}

TEST(RequestGate, TheLimitHoldsAndSurvivesWaitersThatGo) {
  EventLoop loop;
  ConcurrencyLimit limit(3);
  std::size_t holding = 0;
  std::size_t peak = 0;
  auto main = [&]() -> Task<void> {
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 20; ++i) {
      handles.push_back(spawn(holder(&limit, &holding, &peak, 2ms)));
    }
    for (JoinHandle<void>& handle : handles) {
      (void)co_await handle;
    }
  };
  loop.run_until_complete(main());
  EXPECT_EQ(peak, 3u);
  EXPECT_EQ(limit.in_use(), 0u);

  // Waiters destroyed in the queue (loop shut down mid-run) give nothing back twice and leave
  // the limit usable by the next loop's tasks.
  ConcurrencyLimit shared(1);
  {
    EventLoop first;
    auto start = [&]() -> Task<void> {
      for (int i = 0; i < 5; ++i) {
        (void)spawn(holder(&shared, &holding, &peak, 1h));
      }
      co_await sleep_for(1ms);
    };
    first.run_until_complete(start());
    first.shutdown();
  }
  EXPECT_EQ(shared.in_use(), 0u);
  holding = peak = 0;
  EventLoop second;
  second.run_until_complete(holder(&shared, &holding, &peak, 1ms));
  EXPECT_EQ(peak, 1u);
}

TEST(RequestGate, IdenticalRequestsInFlightShareOneOutcome) {
  EventLoop loop;
  SharedRequests shared;
  int sent = 0;
  auto send = [&]() -> Task<HttpOutcome> {
    ++sent;
    co_await sleep_for(5ms);
    co_return HttpOutcome::ok_text("[1,2]");
  };
  auto ask = [&](std::string key) -> Task<std::string> {
    HttpOutcome outcome = co_await shared.run(std::move(key), send);
    co_return value_to_text(*outcome.body());
  };
  auto main = [&]() -> Task<std::vector<std::string>> {
    std::vector<JoinHandle<std::string>> handles;
    for (int i = 0; i < 10; ++i) {
      handles.push_back(spawn(ask(i == 9 ? "other" : "same")));
    }
    std::vector<std::string> bodies;
    for (JoinHandle<std::string>& handle : handles) {
      bodies.push_back((co_await handle).value());
    }
    co_return bodies;
  };
  std::vector<std::string> bodies = loop.run_until_complete(main());
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(bodies, std::vector<std::string>(10, "[1,2]"));
  EXPECT_EQ(shared.in_flight(), 0u);
}

}  // namespace
}  // namespace quarn::runtime
