// The event loop: ready queue, timers and the curl multi handle. Besides the transport, this is
// the only file that talks to libcurl; it never configures a transfer, it only runs easy handles
// that its callers have prepared and tells them when curl is done with them.
#include "runtime/event_loop.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace quarn::runtime {
namespace {

// The loop inside run_until_complete on this thread, for EventLoop::current().
thread_local EventLoop* current_loop = nullptr;

// How long to block in the reactor when transfers are in flight but no timer is due: curl's own
// timeouts shorten the wait further, and socket activity ends it at once.
constexpr int kIdlePollMs = 1000;

// curl_global_init must precede any other curl call and is not safe to race with one; a
// function-local static runs it exactly once per process. Global cleanup is left to exit.
void ensure_curl_initialized() {
  static const CURLcode init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init_result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot initialise libcurl: ") +
                             curl_easy_strerror(init_result));
  }
}

}  // namespace

namespace detail {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "task ended by an exception of unknown type";
  }
}

void JoinStateBase::finish() {
  finished = true;
  if (joiner) {
    // Through the ready queue rather than a handoff: a join is a wait like a timer, so the
    // joiner takes its turn after the tasks that became ready before it.
    loop->schedule(std::exchange(joiner, {}));
  }
}

RootFrame::promise_type::~promise_type() {
  if (loop != nullptr) {
    loop->forget_root(id);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Awaitables

SleepAwaiter::~SleepAwaiter() {
  if (timer_id_ != 0) {
    loop_->cancel_timer(timer_id_);
  }
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> task) {
  timer_id_ = loop_->add_timer(duration_, task);
}

TransferAwaiter::~TransferAwaiter() {
  if (in_flight_) {
    loop_->abandon_transfer(*this);
  }
}

bool TransferAwaiter::await_suspend(std::coroutine_handle<> task) {
  task_ = task;
  // false: the handle was refused, result_ already holds the error and the task goes on at once.
  return loop_->begin_transfer(*this);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

EventLoop::EventLoop() {
  ensure_curl_initialized();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    throw std::runtime_error("cannot create the HTTP reactor (curl_multi_init failed)");
  }
  // Concurrent requests to one HTTP/2 server share a connection (curl's default, made explicit).
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

EventLoop::~EventLoop() {
  shutdown();
  curl_multi_cleanup(multi_);
}

EventLoop& EventLoop::current() {
  assert(current_loop != nullptr && "no event loop is running on this thread");
  return *current_loop;
}

void EventLoop::shutdown() {
  assert(!running_ && "shutdown from inside a task");
  // Destroying a root frame destroys the Task it awaits and so, link by link, every frame of
  // the task. Their awaiters unregister on the way (timers, transfers, joins), so nothing the
  // loop still holds points into freed memory. A destructor may spawn; the loop takes that too.
  while (!roots_.empty()) {
    auto node = roots_.extract(roots_.begin());
    node.mapped().destroy();
  }
  ready_.clear();
  sleepers_.clear();
  timers_ = {};
  // Every transfer belonged to a destroyed frame and is gone by now; this only guards the multi
  // handle against a transfer whose awaiter was somehow not destroyed.
  for (auto& [easy, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->in_flight_ = false;
  }
  transfers_.clear();
}

void EventLoop::adopt_root(detail::RootFrame root) {
  std::uint64_t id = next_root_id_++;
  roots_.emplace(id, root.release());
  auto frame = std::coroutine_handle<detail::RootFrame::promise_type>::from_address(
      roots_.at(id).address());
  frame.promise().loop = this;
  frame.promise().id = id;
  schedule(frame);
}

void EventLoop::forget_root(std::uint64_t id) noexcept { roots_.erase(id); }

void EventLoop::schedule(std::coroutine_handle<> task) { ready_.push_back(task); }

// ---------------------------------------------------------------------------------------------
// Timers

std::uint64_t EventLoop::add_timer(std::chrono::nanoseconds duration,
                                   std::coroutine_handle<> task) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  // Clamp instead of overflowing the clock's representation for absurdly long sleeps.
  Clock::duration wait = std::max(duration, std::chrono::nanoseconds::zero());
  Clock::time_point deadline = wait < Clock::time_point::max() - now ? now + wait
                                                                      : Clock::time_point::max();
  std::uint64_t id = next_timer_id_++;
  timers_.push(Timer{deadline, id});
  sleepers_.emplace(id, task);
  return id;
}

void EventLoop::cancel_timer(std::uint64_t id) noexcept { sleepers_.erase(id); }

void EventLoop::fire_due_timers() {
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    auto sleeper = sleepers_.find(timers_.top().id);
    timers_.pop();
    if (sleeper != sleepers_.end()) {
      schedule(sleeper->second);
      sleepers_.erase(sleeper);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool EventLoop::begin_transfer(TransferAwaiter& transfer) {
  CURLMcode added = curl_multi_add_handle(multi_, transfer.easy_);
  if (added != CURLM_OK) {
    transfer.result_ =
        added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    return false;
  }
  try {
    transfers_.emplace(transfer.easy_, &transfer);
  } catch (...) {
    curl_multi_remove_handle(multi_, transfer.easy_);
    throw;
  }
  transfer.in_flight_ = true;
  // curl bounds its idle connections by four per transfer in flight at the moment one goes
  // idle, so as the last requests of a wave finish it closes connections the next wave of the
  // same width will open again. Bounding the pool by the widest wave so far keeps them, and
  // never more than the run has already needed at once.
  if (transfers_.size() > peak_transfers_) {
    peak_transfers_ = transfers_.size();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(peak_transfers_));
  }
  return true;
}

void EventLoop::abandon_transfer(TransferAwaiter& transfer) noexcept {
  curl_multi_remove_handle(multi_, transfer.easy_);
  transfers_.erase(transfer.easy_);
  transfer.in_flight_ = false;
}

// ---------------------------------------------------------------------------------------------
// Driving

void EventLoop::drive_until(const detail::JoinStateBase& target) {
  assert(!running_ && "run_until_complete is not reentrant");
  // Marks the loop as running on this thread for the duration, also when a step throws.
  struct RunningScope {
    EventLoop& loop;
    EventLoop* previous = current_loop;
    explicit RunningScope(EventLoop& l) : loop(l) {
      loop.running_ = true;
      current_loop = &loop;
    }
    ~RunningScope() {
      loop.running_ = false;
      current_loop = previous;
    }
  } scope(*this);

  while (!target.finished) {
    run_ready(target);
    if (target.finished) {
      break;
    }
    poll_reactor(poll_timeout_ms());
    fire_due_timers();
  }
}

// Resumes the coroutines that were ready when this step began; those they wake wait for the next
// step, so a task that keeps yielding cannot starve timers and the network.
void EventLoop::run_ready(const detail::JoinStateBase& target) {
  for (std::size_t n = ready_.size(); n > 0 && !target.finished; --n) {
    std::coroutine_handle<> task = ready_.front();
    ready_.pop_front();
    detail::resume_with_handoffs(task);
  }
}

// The reactor's wait: none while coroutines are ready, up to the nearest timer otherwise.
int EventLoop::poll_timeout_ms() {
  if (!ready_.empty()) {
    return 0;
  }
  while (!timers_.empty() && !sleepers_.contains(timers_.top().id)) {
    timers_.pop();
  }
  if (!timers_.empty()) {
    auto left = timers_.top().deadline - std::chrono::steady_clock::now();
    // Round up: waking a little early would only spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
  }
  if (!transfers_.empty()) {
    return kIdlePollMs;
  }
  throw std::runtime_error(
      "event loop stalled: no task is ready, sleeping or waiting on the network");
}

void EventLoop::poll_reactor(int timeout_ms) {
  if (transfers_.empty() && timeout_ms == 0) {
    return;
  }
  // With no transfers this is a plain timed wait, which curl_multi_poll also provides.
  CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  if (polled != CURLM_OK) {
    throw std::runtime_error(std::string("HTTP reactor failed: ") + curl_multi_strerror(polled));
  }
  if (transfers_.empty()) {
    return;
  }
  int running = 0;
  CURLMcode performed = curl_multi_perform(multi_, &running);
  if (performed != CURLM_OK) {
    throw std::runtime_error(std::string("HTTP reactor failed: ") +
                             curl_multi_strerror(performed));
  }
  // Finished transfers leave the multi handle here and their tasks join the ready queue in the
  // order curl reports them.
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    auto found = transfers_.find(message->easy_handle);
    if (found == transfers_.end()) {
      continue;
    }
    TransferAwaiter& transfer = *found->second;
    CURLcode result = message->data.result;  // read before removal invalidates the message
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, transfer.easy_);
    transfer.result_ = result;
    transfer.in_flight_ = false;
    schedule(transfer.task_);
  }
}

}  // namespace quarn::runtime
