// What a live request passes before it reaches the wire: the concurrency limit of its endpoint
// and the sharing of identical GETs already in flight. Both belong to one run's transport, so
// they hold across the whole run however the requests were started (single fetches, waves,
// fan-outs, flow calls). A request that waits holds nothing but its own small coroutine frame:
// no socket, no easy handle.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/net/event_loop.h"
#include "runtime/net/http_outcome.h"
#include "runtime/net/task.h"

namespace quarn::runtime {

// At most `limit` holders at once; the others wait in arrival order. Used only from the tasks
// of one event loop.
class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  ConcurrencyLimit(const ConcurrencyLimit&) = delete;
  ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

  // A held slot, given back when the permit goes.
  class Permit {
   public:
    explicit Permit(ConcurrencyLimit* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_ != nullptr) {
        owner_->release();
      }
    }

   private:
    ConcurrencyLimit* owner_;
  };

  // Waits for a slot. A task destroyed while it waits (or after it was handed a slot it never
  // took up) leaves nothing behind.
  Task<Permit> acquire();

  // A slot at once when one is free and nobody waits for one, else nothing (then acquire).
  std::optional<Permit> try_acquire() {
    if (in_use_ < limit_ && waiting_.empty()) {
      ++in_use_;
      return Permit(this);
    }
    return std::nullopt;
  }

  std::size_t in_use() const noexcept { return in_use_; }
  std::size_t waiting() const noexcept { return waiting_.size(); }

 private:
  struct Waiter {
    explicit Waiter(EventLoop& loop) : signal(loop) {}
    OneShot signal;
    bool granted = false;  // a slot was handed over to it
    bool gone = false;     // its task was destroyed before a slot came
  };
  void release();

  std::size_t limit_;
  std::size_t in_use_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Identical GETs in flight at once are sent once: the first is sent, the others wait for its
// outcome and get a copy of it. The key must cover everything that makes two requests differ
// (endpoint, path, query, headers); it is never shown, as header values may be credentials.
class SharedRequests {
 public:
  // The outcome of the request `key`: `send()` when none is in flight, else a copy of the
  // outcome of the one that is.
  template <typename Send>
  Task<HttpOutcome> run(std::string key, Send send);

  std::size_t in_flight() const noexcept { return in_flight_.size(); }

 private:
  struct Entry {
    std::vector<OneShot> followers;
    std::optional<HttpOutcome> outcome;
  };
  struct LeaderGuard;
  Task<HttpOutcome> follow(std::shared_ptr<Entry> entry);

  std::unordered_map<std::string, std::shared_ptr<Entry>> in_flight_;
};

// Raises the soft limit on open files to the hard limit, once per process, and yields the soft
// limit then in force (0 when the system reports none).
std::size_t raise_open_file_limit();

// ---------------------------------------------------------------------------------------------

// Removes the leader's entry however the leader ends, and wakes the followers: with the
// outcome when there is one, with a failure when the leader was destroyed first.
// Ends the leader's sharing: its key leaves the map, and followers are woken with the outcome
// (or a failure when the leader was abandoned before it had one).
struct SharedRequests::LeaderGuard {
  SharedRequests* owner;
  // The map's own key and entry, which stay put until the guard erases them.
  const std::string* key;
  std::shared_ptr<Entry>* entry;
  LeaderGuard(SharedRequests* requests, const std::string* request_key,
              std::shared_ptr<Entry>* shared)
      : owner(requests), key(request_key), entry(shared) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    auto found = owner->in_flight_.find(*key);
    if (found == owner->in_flight_.end()) {
      return;
    }
    std::shared_ptr<Entry> shared = std::move(found->second);
    owner->in_flight_.erase(found);
    if (!shared || shared->followers.empty()) {
      return;
    }
    if (!shared->outcome) {
      shared->outcome = HttpOutcome::err(ErrorValue{
          "NetworkError", std::nullopt, "the shared request was abandoned", std::nullopt});
    }
    for (OneShot& follower : shared->followers) {
      follower.fire();
    }
  }
};

template <typename Send>
Task<HttpOutcome> SharedRequests::run(std::string key, Send send) {
  auto [found, leading] = in_flight_.try_emplace(std::move(key));
  if (!leading) {
    // The entry that followers share is made by the first of them: a request nobody follows
    // (nearly all) needs none.
    std::shared_ptr<Entry>& shared = found->second;
    if (!shared) {
      shared = std::make_shared<Entry>();
    }
    co_return co_await follow(shared);
  }
  LeaderGuard guard{this, &found->first, &found->second};
  HttpOutcome outcome = co_await send();
  if (const std::shared_ptr<Entry>& shared = *guard.entry; shared && !shared->followers.empty()) {
    shared->outcome = outcome;  // a copy per follower is taken when each wakes
  }
  co_return outcome;
}

}  // namespace quarn::runtime
