// Fan-out over a list. A driver task spawns element tasks in input order while fewer than the
// window are alive and sleeps until one finishes; each element task writes its value into the
// shared state, so results land in input order without a join per element. The state is
// shared because an element task may outlive the driver (a failure ends the fan-out while
// later elements are still on the wire).
#include "runtime/eval/fan_out.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/eval/evaluate.h"
#include "runtime/eval/fetch_step.h"
#include "runtime/eval/value_json.h"
#include "runtime/net/endpoint_config.h"
#include "runtime/net/event_loop.h"
#include "runtime/run_host.h"

namespace quarn::runtime {
namespace {

// What the driver and its element tasks share.
struct FanOutState {
  explicit FanOutState(EventLoop& owner, std::size_t count) : loop(&owner), done(count, 0) {
    values.resize(count);
  }

  EventLoop* loop;
  std::vector<Value> values;             // by element index
  std::vector<char> done;                // by element index: 1 once the element has finished
  std::size_t finished_prefix = 0;       // elements 0 .. finished_prefix-1 have all finished
  std::size_t alive = 0;                 // element tasks spawned and not finished
  std::optional<std::size_t> failed_at;  // the lowest failing index so far
  std::string failure;                   // its message
  std::optional<OneShot> wake;           // the driver waits on it for a finished element

  // Ordered logs: the host the lines finally go to (null: standard output), the lines held
  // back per element, and the hosts of the element tasks still alive (they are their tags).
  const RunHost* parent_host = nullptr;
  bool ordered_logs = false;
  std::unordered_map<std::size_t, std::vector<std::string>> held_lines;
  std::unordered_set<const RunHost*> element_hosts;

  // Writes `line` where the fan-out's own lines go.
  void write_through(std::string_view line) const {
    if (parent_host != nullptr && parent_host->write_line) {
      parent_host->write_line(line);
    } else {
      write_line_to_stdout(line);
    }
  }

  // A line element `index` logs: written now when every earlier element has finished (the
  // element is the head), held back otherwise.
  void log_line(std::size_t index, std::string_view line) {
    if (index == finished_prefix) {
      write_through(line);
    } else {
      held_lines[index].emplace_back(line);
    }
  }

  void finish(std::size_t index, Result<Value> result) {
    done[index] = 1;
    --alive;
    if (result.ok()) {
      values[index] = std::move(result.value());
    } else if (!failed_at || index < *failed_at) {
      failed_at = index;
      failure = result.take_failure().message;
    }
    while (finished_prefix < done.size() && done[finished_prefix] != 0) {
      ++finished_prefix;
      // The next element becomes the head: what it held back goes out first.
      if (ordered_logs && finished_prefix < done.size()) {
        auto held = held_lines.find(finished_prefix);
        if (held != held_lines.end()) {
          for (const std::string& line : held->second) {
            write_through(line);
          }
          held_lines.erase(held);
        }
      }
    }
    if (wake) {
      wake->fire();
    }
  }
};

// One element: its work, with the outcome (or the exception that ended it) recorded in the
// state. `host` is the element's log host when logs are ordered; its frame keeps it alive.
Task<void> run_element(std::shared_ptr<FanOutState> state, std::size_t index,
                       Task<Result<Value>> work, std::shared_ptr<RunHost> host) {
  Result<Value> result = Failure{"internal task failure"};
  try {
    result = co_await std::move(work);
  } catch (const std::exception& error) {
    result = Failure{std::string("internal task failure: ") + error.what()};
  }
  if (host) {
    state->element_hosts.erase(host.get());
  }
  state->finish(index, std::move(result));
}

// Ends the element tasks of ordered logs that are still alive when the driver goes (a failure,
// or the run cancelled): they carry tags of their own, so cancelling the run's tag would miss
// them. Tasks of the run's own tag are left to it, as abandoned fetches are.
struct ElementReaper {
  std::shared_ptr<FanOutState> state;
  explicit ElementReaper(std::shared_ptr<FanOutState> shared) : state(std::move(shared)) {}
  ElementReaper(const ElementReaper&) = delete;
  ElementReaper& operator=(const ElementReaper&) = delete;
  ~ElementReaper() {
    std::vector<const RunHost*> hosts(state->element_hosts.begin(), state->element_hosts.end());
    for (const RunHost* host : hosts) {
      state->loop->cancel_tagged(host);
    }
  }
};

Result<Value> joined_list(Result<std::vector<Value>> values) {
  if (!values.ok()) {
    return values.take_failure();
  }
  return Value(Value::List{std::move(values.value())});
}

// An element's own fetch, its request already built from the element (or the failure of
// building it, which the element reports in its turn).
Task<Result<Value>> fetch_element(std::shared_ptr<const RunContext> context,
                                  const analysis::RunOp::Fetch* fetch,
                                  std::shared_ptr<const BlockVariables> snapshot,
                                  std::shared_ptr<const MockedEndpoints> mocked,
                                  Result<FetchRequest> request) {
  if (!request.ok()) {
    co_return request.take_failure();
  }
  co_return co_await send_fetch(*context, *fetch, std::move(request.value()), *snapshot, *mocked);
}

// Appends `text` to `key` so that no two sequences of texts give one key.
void add_to_identity(std::string& key, std::string_view text) {
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// What tells two requests of one fetch apart: the path, the parameter and header values and
// the body. The names are the fetch's own, the same for every element.
std::string request_identity(const FetchRequest& request) {
  std::string key;
  add_to_identity(key, request.path);
  for (const auto& [name, value] : request.params) {
    add_to_identity(key, value);
  }
  for (const auto& [name, value] : request.headers) {
    add_to_identity(key, value);
  }
  if (request.json_body) {
    add_to_identity(key, *request.json_body);
  }
  return key;
}

// For each element of a GET fan-out, the first element that makes the same request (itself when
// none before it does), so that each distinct request is made once however the elements are
// spread over time. An element whose request could not be built makes none to share. Other
// methods make every request.
std::vector<std::size_t> first_of_each_request(const analysis::RunOp::Fetch& fetch,
                                               const std::vector<Result<FetchRequest>>& requests) {
  std::vector<std::size_t> first(requests.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    first[i] = i;
    if (fetch.method == "GET" && requests[i].ok()) {
      first[i] = seen.emplace(request_identity(requests[i].value()), i).first->second;
    }
  }
  return first;
}

}  // namespace

Task<Result<std::vector<Value>>> run_fan_out(std::size_t count, FanOutOptions options,
                                             ElementWork work) {
  EventLoop& loop = EventLoop::current();
  auto state = std::make_shared<FanOutState>(loop, count);
  state->ordered_logs = options.ordered_logs;
  state->parent_host = current_run_host();
  ElementReaper reaper{state};
  const std::size_t window = std::max<std::size_t>(options.window, 1);
  std::size_t next = 0;
  while (true) {
    while (next < count && state->alive < window && !state->failed_at) {
      std::shared_ptr<RunHost> host;
      if (options.ordered_logs) {
        host = std::make_shared<RunHost>();
        host->nested = true;
        host->variables = state->parent_host != nullptr ? state->parent_host->variables : nullptr;
        host->write_line = [raw = state.get(), index = next](std::string_view line) {
          raw->log_line(index, line);
        };
        state->element_hosts.insert(host.get());
      }
      ++state->alive;
      Task<void> element = run_element(state, next, work(next), host);
      if (host) {
        (void)loop.spawn_tagged(std::move(element), host.get());
      } else {
        (void)loop.spawn(std::move(element));
      }
      ++next;
    }
    if (state->failed_at && state->finished_prefix >= *state->failed_at) {
      if (options.label.empty()) {
        co_return Failure{std::move(state->failure)};
      }
      std::size_t element = options.element_index.empty()
                                ? *state->failed_at
                                : options.element_index[*state->failed_at];
      co_return Failure{"element " + std::to_string(element) + " of the fan-out " + options.label +
                        " failed: " + state->failure};
    }
    if (state->finished_prefix == count) {
      co_return std::move(state->values);
    }
    state->wake.emplace(loop);
    (void)co_await state->wake->wait();
    state->wake.reset();
  }
}

Result<std::vector<Value>> fan_out_elements(const analysis::FanOutPlan& fan_out, Value list) {
  auto* items = std::get_if<Value::List>(&list.node);
  if (items == nullptr) {
    // The value itself is not shown: it may be a credential.
    return Failure{"the fan-out " + fan_out.label + " needs a list"};
  }
  if (fan_out.max && items->items.size() > *fan_out.max) {
    return Failure{"the fan-out " + fan_out.label + " got a list of " +
                   std::to_string(items->items.size()) + " elements, more than its `max " +
                   std::to_string(*fan_out.max) + "`; no request was sent"};
  }
  return std::move(items->items);
}

std::size_t fan_out_window(const RunContext& context, const std::string* endpoint) {
  std::size_t limit = 0;
  for (const EndpointSettings& settings : context.tables->endpoint_settings) {
    if (!settings.replaced && (endpoint == nullptr || settings.name == *endpoint)) {
      limit = std::max<std::size_t>(limit, settings.config.concurrency);
    }
  }
  return (limit == 0 ? kDefaultConcurrency : limit) + kFanOutSlack;
}

Task<Result<Value>> run_fetch_fan_out(std::shared_ptr<const RunContext> context,
                                      const analysis::RunOp::Fetch* fetch,
                                      std::shared_ptr<const BlockVariables> snapshot,
                                      std::shared_ptr<const MockedEndpoints> mocked) {
  const analysis::FanOutPlan& fan_out = *fetch->fan_out_plan;
  Result<Value> list = evaluate(fan_out.list, *snapshot);
  if (!list.ok()) {
    co_return list.take_failure();
  }
  Result<std::vector<Value>> elements = fan_out_elements(fan_out, std::move(list.value()));
  if (!elements.ok()) {
    co_return elements.take_failure();
  }
  // Each element's request is built once, here: it also tells identical requests apart. The
  // elements themselves are not needed after that.
  std::vector<Result<FetchRequest>> requests;
  requests.reserve(elements.value().size());
  for (const Value& element : elements.value()) {
    requests.push_back(build_request(*fetch, *snapshot, &element));
  }
  elements.value() = {};
  // Only the first element of each distinct request runs; the others share its result.
  std::vector<std::size_t> first = first_of_each_request(*fetch, requests);
  std::vector<std::size_t> runs;  // the elements that make a request, in input order
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (first[i] == i) {
      runs.push_back(i);
    }
  }
  FanOutOptions options{.window = fan_out_window(*context, &fetch->endpoint),
                        .ordered_logs = false,
                        .label = fan_out.label,
                        .element_index = {}};
  if (runs.size() != requests.size()) {
    options.element_index = runs;
  }
  // Each element's request moves into its task.
  ElementWork work = [&](std::size_t index) {
    return fetch_element(context, fetch, snapshot, mocked, std::move(requests[runs[index]]));
  };
  Result<std::vector<Value>> values =
      co_await run_fan_out(runs.size(), std::move(options), std::move(work));
  if (!values.ok() || runs.size() == requests.size()) {
    co_return joined_list(std::move(values));
  }
  // Element i's result is the result of the run of its first twin; a failure already names the
  // first element that made the failing request.
  std::vector<std::size_t> run_of(requests.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    run_of[runs[r]] = r;
  }
  std::vector<Value> all;
  all.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    all.push_back(values.value()[run_of[first[i]]]);
  }
  co_return Value(Value::List{std::move(all)});
}

Task<Result<Value>> run_call_fan_out(const RunContext& context, const analysis::FanOutPlan& fan_out,
                                     const BlockVariables& variables, bool result_typed,
                                     std::function<Task<Result<Value>>(Value element)> call) {
  Result<Value> list = evaluate(fan_out.list, variables);
  if (!list.ok()) {
    co_return list.take_failure();
  }
  Result<std::vector<Value>> elements = fan_out_elements(fan_out, std::move(list.value()));
  if (!elements.ok()) {
    co_return elements.take_failure();
  }
  auto items = std::make_shared<std::vector<Value>>(std::move(elements.value()));
  FanOutOptions options{.window = fan_out_window(context, nullptr),
                        .ordered_logs = true,
                        .label = fan_out.label,
                        .element_index = {}};
  ElementWork work = [&](std::size_t index) -> Task<Result<Value>> {
    Task<Result<Value>> task = call(std::move((*items)[index]));
    if (!result_typed) {
      return task;
    }
    return [](Task<Result<Value>> inner) -> Task<Result<Value>> {
      Result<Value> outcome = co_await std::move(inner);
      if (!outcome.ok()) {
        co_return make_err(
            ErrorValue{"Error", std::nullopt, outcome.take_failure().message, std::nullopt});
      }
      co_return outcome;
    }(std::move(task));
  };
  co_return joined_list(co_await run_fan_out(items->size(), std::move(options), std::move(work)));
}

}  // namespace quarn::runtime
