// The per-run asynchronous runtime: one thread, a FIFO queue of ready coroutines, a timer heap
// for sleeps and an epoll reactor. The reactor watches file descriptors for two kinds of
// clients: libcurl, which it drives through curl's socket interface (a wakeup hands curl only
// the sockets that have work, never a walk over every transfer), and coroutines waiting for a
// descriptor of their own to become readable or writable (co_await readable(fd)). The run entry
// creates an EventLoop per run, drives the top-level task with run_until_complete and then shuts
// the loop down, which discards every task still pending. Tasks reach the running loop through
// EventLoop::current().
//
// A loop may also serve many independent runs at once (the Python module's shared loop): each
// run's first task is spawned with a tag, every task it spawns inherits the tag, and the loop
// knows the tag of the task it is running (current_task_tag) and can end all tasks of one tag
// at once (cancel_tagged). Untagged tasks cost nothing extra.
#pragma once

#include <cassert>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/net/task.h"
#include "support/result.h"

// libcurl's own declarations of its opaque handles; curl.h stays out of our headers.
typedef void CURL;
typedef void CURLM;

namespace quarn::runtime {

class EventLoop;

// What a joined task yields: its value (std::monostate for Task<void>) or a Failure whose message
// is the description of the exception that ended the task.
template <typename T>
using JoinValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
template <typename T>
using JoinResult = Result<JoinValue<T>>;

namespace detail {

// The text of an exception for reports: what() of a std::exception, a fixed text otherwise.
std::string describe_exception(std::exception_ptr error);

// Completion record of a spawned task, shared by the task's root frame (which fills it) and its
// JoinHandle (which reads it); either may be dropped first.
struct JoinStateBase {
  explicit JoinStateBase(EventLoop& owner) : loop(&owner) {}
  EventLoop* loop;
  bool finished = false;
  std::exception_ptr error;
  // The coroutine suspended in `co_await handle`, resumed through the ready queue on finish.
  std::coroutine_handle<> joiner;
  void finish();
};

template <typename T>
struct JoinState : JoinStateBase {
  using JoinStateBase::JoinStateBase;
  std::optional<JoinValue<T>> value;
};

// The outermost frame of a spawned task. The loop owns it (EventLoop::roots_); it owns the
// spawned Task as a parameter and thereby the task's whole chain of awaited frames. It frees
// itself when it completes (final_suspend never suspends) and leaves the loop's registry from
// its promise's destructor, so a frame destroyed at shutdown and one that completes leave the
// same way.
class RootFrame {
 public:
  struct promise_type : CacheAllocated {
    EventLoop* loop = nullptr;  // set when the loop adopts the frame
    std::uint64_t id = 0;       // spawn order, the key in EventLoop::roots_
    const void* tag = nullptr;  // the run the task belongs to; null: untagged
    RootFrame get_return_object() noexcept {
      return RootFrame(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The body catches everything it awaits; nothing else in it can throw.
    void unhandled_exception() noexcept { std::terminate(); }
    ~promise_type();
  };

  explicit RootFrame(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
  RootFrame(RootFrame&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  RootFrame& operator=(RootFrame&&) = delete;
  ~RootFrame() {
    if (frame_) {
      frame_.destroy();
    }
  }
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(frame_, {}); }

 private:
  std::coroutine_handle<promise_type> frame_;
};

// Runs `task` to its end and records the value or the exception in `state`.
template <typename T>
RootFrame run_root(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finish();
}

}  // namespace detail

// The handle of a spawned task. `co_await handle` suspends until the task has finished (returns
// at once if it already has) and yields a JoinResult<T>: the task's value, or a Failure when the
// task ended by an exception. Dropping a handle without awaiting it abandons the task: it keeps
// running and is discarded at shutdown if still pending. Await a handle at most once.
template <typename T>
class [[nodiscard]] JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  // Move-only: one handle, one joiner.
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool finished() const noexcept { return state_->finished; }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<detail::JoinState<T>> state;
      std::coroutine_handle<> waiting;
      Awaiter(std::shared_ptr<detail::JoinState<T>> s) : state(std::move(s)) {}
      Awaiter(const Awaiter&) = delete;
      // A joiner destroyed before the task ends (at shutdown) must not be resumed later.
      ~Awaiter() {
        if (waiting && state->joiner == waiting) {
          state->joiner = {};
        }
      }
      bool await_ready() const noexcept { return state->finished; }
      void await_suspend(std::coroutine_handle<> joiner) noexcept {
        assert(!state->joiner && "a task is joined by one coroutine");
        state->joiner = waiting = joiner;
        state->loop->note_tag(joiner);
      }
      JoinResult<T> await_resume() {
        waiting = {};
        if (state->error) {
          return Failure{detail::describe_exception(state->error)};
        }
        assert(state->value.has_value() && "a task is joined once");
        JoinValue<T> value = std::move(*state->value);
        state->value.reset();
        return JoinResult<T>(std::move(value));
      }
    };
    return Awaiter(state_);
  }

 private:
  friend class EventLoop;
  std::shared_ptr<detail::JoinState<T>> state_;
};

// `co_await loop.sleep_for(d)`: suspends the calling task for `d` (at least; a negative `d` counts
// as zero and still lets every ready task run first). Timers with equal deadlines fire in the
// order the sleeps began.
class [[nodiscard]] SleepAwaiter {
 public:
  SleepAwaiter(EventLoop& loop, std::chrono::nanoseconds duration) noexcept
      : loop_(&loop), duration_(duration) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  // A task destroyed mid-sleep withdraws its timer, so the loop never resumes a freed frame.
  ~SleepAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task);
  void await_resume() noexcept { timer_id_ = 0; }

 private:
  EventLoop* loop_;
  std::chrono::nanoseconds duration_;
  std::uint64_t timer_id_ = 0;  // 0: no timer registered
};

// `co_await loop.perform(easy)`: runs the prepared curl easy handle `easy` on the loop's multi
// handle and yields the transfer's CURLcode (as int, so this header needs no curl.h) once curl
// reports it done. The caller keeps ownership of `easy` and must keep it alive across the await.
class [[nodiscard]] TransferAwaiter {
 public:
  TransferAwaiter(EventLoop& loop, CURL* easy) noexcept : loop_(&loop), easy_(easy) {}
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;
  // A task destroyed mid-transfer takes its easy handle out of the multi handle first, so the
  // owner may clean the easy handle up right after.
  ~TransferAwaiter();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task);
  int await_resume() const noexcept { return result_; }

 private:
  friend class EventLoop;
  EventLoop* loop_;
  CURL* easy_;
  std::coroutine_handle<> task_;
  int result_ = 0;
  bool in_flight_ = false;
};

// `co_await loop.readable(fd)` / `co_await loop.writable(fd)`: suspends the calling task until
// the reactor sees `fd` ready for reading (or writing), or in an error or hang-up state, which
// the next read or write reports. One task at a time may wait for each direction of a
// descriptor; the owner keeps it open across the await. Registering a descriptor the system
// cannot watch (a regular file, a closed one) throws std::system_error at the await.
// With a deadline, the wait also ends when the deadline passes; the await then yields false
// (true: the descriptor is ready).
// A wait is `kept` when its caller knows that the descriptor stayed open since its last wait
// through the same loop: the reactor's registration from then still holds, so interest that
// starts anew costs no call to the system when it asks for the same readiness.
class [[nodiscard]] IoAwaiter {
 public:
  enum class Interest : std::uint8_t { kReadable, kWritable };
  using TimePoint = std::chrono::steady_clock::time_point;
  IoAwaiter(EventLoop& loop, int fd, Interest interest, TimePoint deadline = TimePoint::max(),
            bool kept = false) noexcept
      : loop_(&loop), fd_(fd), interest_(interest), kept_(kept), deadline_(deadline) {}
  IoAwaiter(const IoAwaiter&) = delete;
  IoAwaiter& operator=(const IoAwaiter&) = delete;
  // A task destroyed mid-wait withdraws its interest, so the loop never resumes a freed frame.
  ~IoAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task);
  bool await_resume() noexcept;

 private:
  friend class EventLoop;
  EventLoop* loop_;
  int fd_;
  Interest interest_;
  bool kept_;
  TimePoint deadline_;
  std::coroutine_handle<> task_;
  std::uint64_t timer_id_ = 0;  // the deadline's timer while it is pending; 0: none
  bool waiting_ = false;
  bool timed_out_ = false;
};

class EventLoop {
 public:
  // Creates the epoll instance and the multi handle; throws std::runtime_error when the system
  // or curl cannot provide them.
  EventLoop();
  // Shuts down (see shutdown) and releases the multi handle and the epoll instance.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop driving the calling task; valid only inside run_until_complete.
  static EventLoop& current();

  // Hands `task` to the loop: it starts when the loop reaches it in the ready queue, after the
  // caller has suspended; spawned tasks start in spawn order. The loop owns the task's frames
  // until it finishes or the loop shuts down.
  template <typename T>
  JoinHandle<T> spawn(Task<T> task) {
    return spawn_tagged(std::move(task), current_tag_);
  }

  // Like spawn, with `tag` as the new task's tag instead of the spawner's (see the file comment).
  // The tag is opaque to the loop; whoever spawns tagged tasks says what it points to.
  template <typename T>
  JoinHandle<T> spawn_tagged(Task<T> task, const void* tag) {
    assert(task.valid());
    auto state =
        std::allocate_shared<detail::JoinState<T>>(CacheAllocator<detail::JoinState<T>>(), *this);
    adopt_root(detail::run_root<T>(std::move(task), state), tag);
    return JoinHandle<T>(std::move(state));
  }

  // The tag of the task the loop on the calling thread is running, or null (no loop running, or
  // an untagged task).
  static const void* current_task_tag() noexcept;

  // Destroys every pending task tagged `tag` in spawn order without resuming it, as shutdown
  // does for all tasks: their timers, descriptor waits and transfers are withdrawn (a transfer
  // in flight is aborted and its connection closed). May be called from a task of another tag.
  void cancel_tagged(const void* tag);

  // Records the running task's tag for `frame`, which is suspending until the loop resumes it;
  // every awaitable calls this (through the loop) as it suspends.
  void note_tag(std::coroutine_handle<> frame);

  // Drives the loop on the calling thread until `task` has finished and returns its value or
  // rethrows its exception. Other tasks run meanwhile; those still pending afterwards stay in the
  // loop. Throws std::runtime_error when nothing can make progress any more (every task waits
  // for another) or when the reactor fails. Not reentrant: never call it from a task.
  template <typename T>
  T run_until_complete(Task<T> task) {
    JoinHandle<T> handle = spawn(std::move(task));
    drive_until(*handle.state_);
    detail::JoinState<T>& state = *handle.state_;
    if (state.error) {
      std::rethrow_exception(state.error);
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*state.value);
    }
  }

  SleepAwaiter sleep_for(std::chrono::nanoseconds duration) noexcept {
    return SleepAwaiter(*this, duration);
  }
  TransferAwaiter perform(CURL* easy) noexcept { return TransferAwaiter(*this, easy); }

  // How many times the loop has changed epoll's registrations so far (for tests).
  std::uint64_t registration_changes() const noexcept { return registration_changes_; }
  IoAwaiter readable(int fd) noexcept {
    return IoAwaiter(*this, fd, IoAwaiter::Interest::kReadable);
  }
  IoAwaiter writable(int fd) noexcept {
    return IoAwaiter(*this, fd, IoAwaiter::Interest::kWritable);
  }
  IoAwaiter readable(int fd, IoAwaiter::TimePoint deadline, bool kept = false) noexcept {
    return IoAwaiter(*this, fd, IoAwaiter::Interest::kReadable, deadline, kept);
  }
  IoAwaiter writable(int fd, IoAwaiter::TimePoint deadline, bool kept = false) noexcept {
    return IoAwaiter(*this, fd, IoAwaiter::Interest::kWritable, deadline, kept);
  }

  // A number no other loop of the process has, or had: whoever keeps descriptors across loops
  // tells by it which loop last waited on one.
  std::uint64_t id() const noexcept { return id_; }

  // Whether nothing happened on `fd` since its last wait through this loop ended, as far as the
  // reactor has looked: the registration of that wait stays until an event finds nobody
  // waiting (data, the peer's end of stream, an error), which takes it out. Meaningful only
  // while nobody waits for `fd` and for a caller that kept `fd` open since that wait (an idle
  // connection: false means the server closed it or sent something unasked).
  bool quiet_since_wait(int fd) const noexcept {
    return fd >= 0 && static_cast<std::size_t>(fd) < watches_.size() &&
           watches_[static_cast<std::size_t>(fd)].registered != 0;
  }

  // Installs `hook`, which the loop calls after every wait of the reactor that blocked, and at
  // least every `period` while it waits (a signal that interrupts a wait ends it at once). This
  // is where a front end checks for Ctrl-C: an exception the hook throws ends
  // run_until_complete with that exception, and the run's tasks stay pending until shutdown.
  // An empty hook removes it.
  void set_wait_hook(std::chrono::milliseconds period, std::function<void()> hook);

  // Destroys every pending task frame (not started, sleeping, waiting on I/O or on a join) in
  // spawn order without resuming any, and takes their easy handles out of the multi handle. The
  // loop is empty and usable afterwards. Not to be called from a task.
  void shutdown();

  // Spawned tasks that have not finished yet.
  std::size_t pending_tasks() const noexcept { return roots_.size(); }

 private:
  friend struct detail::JoinStateBase;
  friend class detail::RootFrame;
  friend class SleepAwaiter;
  friend class TransferAwaiter;
  friend class IoAwaiter;
  friend struct CurlCallbacks;

  // A timer-heap entry; `id` grows with each sleep, so it breaks deadline ties by start order.
  struct Timer {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id;
    bool operator>(const Timer& other) const {
      return deadline != other.deadline ? deadline > other.deadline : id > other.id;
    }
  };

  void adopt_root(detail::RootFrame root, const void* tag);
  void forget_root(std::uint64_t id) noexcept;
  void schedule(std::coroutine_handle<> task);
  std::uint64_t add_timer(std::chrono::nanoseconds duration, std::coroutine_handle<> task);
  // A heap entry for `deadline` that nothing is attached to yet; its id.
  std::uint64_t push_timer(std::chrono::steady_clock::time_point deadline);
  // The deadline of a descriptor wait, and its end. Their map nodes are kept for the next
  // waits: a request's wait for its answer would otherwise allocate one each.
  std::uint64_t add_io_deadline(IoAwaiter& wait);
  void drop_io_deadline(std::uint64_t id) noexcept;
  void cancel_timer(std::uint64_t id) noexcept;
  bool begin_transfer(TransferAwaiter& transfer);
  void abandon_transfer(TransferAwaiter& transfer) noexcept;
  void add_io_waiter(int fd, IoAwaiter::Interest interest, bool kept, std::coroutine_handle<> task);
  void remove_io_waiter(int fd, IoAwaiter::Interest interest,
                        std::coroutine_handle<> task) noexcept;

  // What the reactor knows of one descriptor: who waits for it and what epoll was last told.
  struct Watch {
    std::uint32_t curl_events = 0;   // EPOLLIN / EPOLLOUT that curl asked for; 0: curl does not
    std::uint32_t registered = 0;    // the event mask epoll holds for it; 0: not in epoll
    std::coroutine_handle<> reader;  // a task in co_await readable(fd)
    std::coroutine_handle<> writer;  // a task in co_await writable(fd)
    // A socket curl opened and will close through the loop's callbacks: `registered` is exact
    // for as long as it is open, so curl's interest starting anew needs no new registration.
    bool tracked = false;
  };
  std::uint64_t registration_changes_ = 0;
  Watch& watch(int fd);
  // Tells epoll what `fd` is now wanted for; `fresh`: interest in it starts anew.
  void update_watch(int fd, bool fresh);
  void watch_curl_socket(int fd, int what);
  int open_curl_socket(int family, int type, int protocol) noexcept;
  int close_curl_socket(int fd) noexcept;
  void set_curl_timer(long timeout_ms) noexcept;

  void drive_until(const detail::JoinStateBase& target);
  void run_ready(const detail::JoinStateBase& target);
  int wait_timeout_ms();
  void wait_for_events(int timeout_ms);
  void dispatch(int fd, std::uint32_t events);
  void socket_action(int fd, int mask);
  void collect_finished_transfers();
  void fire_due_timers();

  int epoll_fd_ = -1;
  CURLM* multi_ = nullptr;
  // Descriptors by number (the system hands out the lowest free ones, so this stays small).
  std::vector<Watch> watches_;
  // curl's single timer: when it wants CURL_SOCKET_TIMEOUT; max() when it wants none.
  std::chrono::steady_clock::time_point curl_deadline_ =
      std::chrono::steady_clock::time_point::max();
  // Tasks in co_await readable/writable.
  std::size_t io_waiters_ = 0;
  std::function<void()> wait_hook_;
  std::chrono::milliseconds wait_hook_period_{0};
  // Coroutines to resume, in order. Entries may name inner frames of a root (a task woken from a
  // sleep or a transfer); all are owned elsewhere, so clearing the queue frees nothing.
  std::deque<std::coroutine_handle<>> ready_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  // Live timers by id; a heap entry whose id is missing here (and in io_deadlines_) was
  // cancelled and is skipped.
  std::unordered_map<std::uint64_t, std::coroutine_handle<>> sleepers_;
  // The deadlines of descriptor waits by timer id.
  std::unordered_map<std::uint64_t, IoAwaiter*> io_deadlines_;
  std::vector<std::unordered_map<std::uint64_t, IoAwaiter*>::node_type> spare_deadlines_;
  std::unordered_map<CURL*, TransferAwaiter*> transfers_;
  // Root frames of unfinished spawned tasks by spawn order (ordered, so shutdown is reproducible).
  std::map<std::uint64_t, std::coroutine_handle<>> roots_;
  std::vector<std::map<std::uint64_t, std::coroutine_handle<>>::node_type> spare_roots_;
  // The tag of the task being run, and the tags of suspended frames of tagged tasks by frame
  // address (only tagged ones: untagged runs never touch the map).
  const void* current_tag_ = nullptr;
  std::unordered_map<void*, const void*> frame_tags_;
  // The most transfers ever in flight at once; the idle connection pool keeps that many.
  std::size_t peak_transfers_ = 0;
  const std::uint64_t id_;
  std::uint64_t next_timer_id_ = 1;
  std::uint64_t next_root_id_ = 1;
  bool running_ = false;
};

// Shorthands for the loop running the calling task, so deep callers need no loop parameter.
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  return EventLoop::current().spawn(std::move(task));
}
inline SleepAwaiter sleep_for(std::chrono::nanoseconds duration) {
  return EventLoop::current().sleep_for(duration);
}
inline TransferAwaiter perform(CURL* easy) {
  return EventLoop::current().perform(easy);
}
inline IoAwaiter readable(int fd) {
  return EventLoop::current().readable(fd);
}
inline IoAwaiter writable(int fd) {
  return EventLoop::current().writable(fd);
}
inline IoAwaiter readable(int fd, IoAwaiter::TimePoint deadline) {
  return EventLoop::current().readable(fd, deadline);
}
inline IoAwaiter writable(int fd, IoAwaiter::TimePoint deadline) {
  return EventLoop::current().writable(fd, deadline);
}

// A one-shot signal between tasks of one loop: one task at a time waits
// (`co_await signal.wait()`), any number may fire it; the first fire wakes the waiter through the
// ready queue, later ones do nothing. Waiting on a signal already fired returns at once, as often
// as asked. This is how a task races one result against another (a reply against its deadline)
// without a task per deadline. Copies share one signal.
class OneShot {
 public:
  explicit OneShot(EventLoop& loop)
      : state_(std::allocate_shared<detail::JoinState<void>>(
            CacheAllocator<detail::JoinState<void>>(), loop)) {}

  bool fired() const noexcept { return state_->finished; }
  void fire() {
    if (!state_->finished) {
      state_->value.emplace();
      state_->finish();
    }
  }
  JoinHandle<void> wait() const {
    if (state_->finished) {
      state_->value.emplace();  // a join takes the value; a signal stays fired
    }
    return JoinHandle<void>(state_);
  }

 private:
  std::shared_ptr<detail::JoinState<void>> state_;
};

}  // namespace quarn::runtime
