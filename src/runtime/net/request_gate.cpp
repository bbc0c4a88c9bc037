// The concurrency limit, shared in-flight requests and the open-file limit.
#include "runtime/net/request_gate.h"

#include <sys/resource.h>

namespace quarn::runtime {
Task<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire() {
  if (std::optional<Permit> now = try_acquire()) {
    co_return std::move(*now);
  }
  auto waiter = std::make_shared<Waiter>(EventLoop::current());
  waiting_.push_back(waiter);
  struct Leave {
    ConcurrencyLimit* owner;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    Leave(ConcurrencyLimit* limit, std::shared_ptr<Waiter> queued)
        : owner(limit), waiter(std::move(queued)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      if (taken) {
        return;
      }
      // Destroyed after the grant but before resuming: the slot already counts as this task's, so
      // it must be passed on or it would stay in use.
      if (waiter->granted) {
        owner->release();
      } else {
        waiter->gone = true;
      }
    }
  } leave{this, waiter};
  (void)co_await waiter->signal.wait();
  // From here the Permit gives the slot back; with the flag unset, ~Leave would release it a
  // second time.
  leave.taken = true;
  co_return Permit(this);
}

// With a limit of 2 and both slots held, handing over to a live waiter keeps in_use_ at 2, so
// try_acquire cannot overtake it; without one the count drops to 1.
void ConcurrencyLimit::release() {
  while (!waiting_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next->gone) {
      continue;
    }
    next->granted = true;  // the slot passes over: in_use_ stays
    next->signal.fire();
    return;
  }
  --in_use_;
}

Task<HttpOutcome> SharedRequests::follow(std::shared_ptr<Entry> entry) {
  OneShot done(EventLoop::current());
  entry->followers.push_back(done);
  (void)co_await done.wait();
  // LeaderGuard sets the outcome before firing, and `entry` keeps it alive after the map drops it.
  co_return *entry->outcome;
}

std::size_t raise_open_file_limit() {
  static const std::size_t limit = [] {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
      return std::size_t{0};
    }
    if (limits.rlim_cur < limits.rlim_max) {
      rlimit raised = limits;
      raised.rlim_cur = limits.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        limits = raised;
      }
    }
    // An unlimited soft limit also yields 0, so callers cannot tell it from a failed getrlimit.
    return limits.rlim_cur == RLIM_INFINITY ? std::size_t{0}
                                            : static_cast<std::size_t>(limits.rlim_cur);
  }();
  return limit;
}

}  // namespace quarn::runtime
