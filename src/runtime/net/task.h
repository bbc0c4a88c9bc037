// Task<T>: the one coroutine type of the runtime. A Task is a lazily started, move-only handle to
// a coroutine frame that produces a T (or nothing) or ends by an exception. Awaiting a Task runs
// it to completion and yields its value. Tasks run only under the event loop (event_loop.h),
// which spawns them and resumes them when what they wait for is done.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/net/block_cache.h"

namespace quarn::runtime {

template <typename T = void>
class Task;

namespace detail {

// Handing control from coroutine to coroutine. When a task awaits a child, the child must run
// next; when the child ends, its parent must run next. Resuming the other coroutine from inside
// the suspending one would nest a native stack frame per await, so a long loop of awaits on
// children that finish at once, or a deep chain of awaiting tasks, would overflow the stack.
// Symmetric transfer (returning the next handle from await_suspend) avoids that only when the
// compiler turns the transfer into a tail call, which g++ 12 does in optimised builds but neither
// at -O0 nor under AddressSanitizer. So the suspending coroutine leaves the next one in this
// slot and returns, and resume_with_handoffs resumes it: the same order as symmetric transfer,
// no other task in between, and a constant stack in every build.
inline thread_local std::coroutine_handle<> handoff;

inline void hand_off(std::coroutine_handle<> next) noexcept {
  assert(!handoff && "one handoff per suspension");
  handoff = next;
}

// Resumes `task`, then every coroutine handed control to, until one suspends without handing it
// on (to wait for a timer, a transfer, a descriptor or a join). Every resumption of a task goes
// through here; the event loop is the only caller.
inline void resume_with_handoffs(std::coroutine_handle<> task) {
  while (task) {
    task.resume();
    task = std::exchange(handoff, {});
  }
}

// State shared by the promises of every Task<T>: who waits for this frame, and the exception
// that ended it, if any.
//
// Ownership: a frame is owned by the Task object that names it, never by itself. The awaiting
// parent keeps that Task alive (it sits in the parent's own frame) until the child has finished,
// so a child frame is destroyed exactly once, by its Task's destructor, even when the parent is
// destroyed mid-suspension at shutdown.
// Frames come from the thread's block cache: a wave of requests makes and ends hundreds of
// frames of a few sizes at once. Every promise type of the runtime derives from this.
struct CacheAllocated {
  static void* operator new(std::size_t size) {
    void* frame = cache_allocate(size);
    if (frame == nullptr) {
      throw std::bad_alloc();
    }
    return frame;
  }
  static void operator delete(void* frame) noexcept { cache_free(frame); }
};

class PromiseBase : public CacheAllocated {
 public:
  // Lazy start: nothing runs until the Task is awaited (or spawned and reached by the loop), so
  // a Task can be created, moved into a container or dropped without side effects.
  std::suspend_always initial_suspend() noexcept { return {}; }

  // At its end a frame stays suspended (its Task frees it) and hands control to the coroutine
  // that awaited it. A task without a parent (the runtime never creates one) simply stops.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> self) noexcept {
      if (std::coroutine_handle<> parent = self.promise().continuation_) {
        hand_off(parent);
      }
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  // The exception is kept and rethrown at the awaiter, so failures travel along the await chain
  // exactly like ordinary C++ exceptions through calls.
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  void set_continuation(std::coroutine_handle<> parent) noexcept { continuation_ = parent; }
  void rethrow_if_failed() {
    if (exception_) {
      std::rethrow_exception(exception_);
    }
  }

 private:
  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
};

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T take_value() {
    rethrow_if_failed();
    assert(value_.has_value());
    return std::move(*value_);
  }

 private:
  // optional: T need not be default-constructible, and the slot is empty until co_return.
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take_value() { rethrow_if_failed(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "a Task yields values, not references");

 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroy();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { destroy(); }

  // Whether this Task names a frame (false after a move or for a default-constructed Task).
  bool valid() const noexcept { return static_cast<bool>(frame_); }

  // `co_await std::move(task)` starts the frame and suspends the caller until it finishes, then
  // yields its value or rethrows its exception. Only rvalues can be awaited: a Task runs once.
  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> frame;
      bool await_ready() noexcept { return false; }
      // The caller becomes the frame's continuation and the frame runs next (see handoff).
      void await_suspend(std::coroutine_handle<> caller) noexcept {
        frame.promise().set_continuation(caller);
        detail::hand_off(frame);
      }
      T await_resume() { return frame.promise().take_value(); }
    };
    assert(frame_ && !frame_.done() && "a Task is awaited once");
    return Awaiter{frame_};
  }

 private:
  void destroy() noexcept {
    if (frame_) {
      frame_.destroy();
      frame_ = {};
    }
  }

  std::coroutine_handle<promise_type> frame_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail
}  // namespace quarn::runtime
