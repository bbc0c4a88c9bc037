// The event loop: ready queue, timers and the epoll reactor. Besides the transport, this is the
// only file that talks to libcurl; it never configures a transfer, it only runs easy handles that
// its callers have prepared and tells them when curl is done with them.
//
// curl runs on the reactor through its socket interface: curl says which of its sockets it wants
// watched for what (on_socket) and when it next wants to be called regardless (on_timer); the
// reactor hands each ready socket to curl_multi_socket_action, so the work of a wakeup is
// proportional to the sockets that have something to do, not to the transfers in flight.
#include "runtime/net/event_loop.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace quarn::runtime {
namespace {

// The loop inside run_until_complete on this thread, for EventLoop::current().
thread_local EventLoop* current_loop = nullptr;
std::atomic<std::uint64_t> next_loop_id{1};

// Events taken from epoll per wait; more ready descriptors simply wait for the next one.
constexpr int kMaxEvents = 256;

// The loop's maps of roots and deadlines gain and lose an entry per request; their freed nodes
// are kept for the next entries (at most as many as were ever in use at once, and no more than
// kMostSpare), so that a steady stream of requests allocates none.
constexpr std::size_t kMostSpare = 4096;

// Inserts `key` (the largest key yet, for an ordered map) with `value`, in a spare node when
// there is one.
template <typename Map>
void insert_reusing(Map& map, std::vector<typename Map::node_type>& spare,
                    typename Map::key_type key, typename Map::mapped_type value) {
  if (spare.empty()) {
    map.emplace_hint(map.end(), key, value);
    return;
  }
  typename Map::node_type node = std::move(spare.back());
  spare.pop_back();
  node.key() = key;
  node.mapped() = value;
  map.insert(map.end(), std::move(node));
}

// Takes `key` out of `map`, keeping its node for insert_reusing.
template <typename Map>
void extract_to_spare(Map& map, std::vector<typename Map::node_type>& spare,
                      typename Map::key_type key) noexcept {
  typename Map::node_type node = map.extract(key);
  if (node.empty() || spare.size() >= kMostSpare) {
    return;
  }
  try {
    spare.push_back(std::move(node));
  } catch (...) {
    // The node is freed instead.
  }
}

// curl_global_init must precede any other curl call and is not safe to race with one; a
// function-local static runs it exactly once per process. Global cleanup is left to exit. curl
// allocates from the block cache unless something else in the process initialised it first.
void ensure_curl_initialized() {
  static const auto init_result = static_cast<CURLcode>(init_curl_with_cache());
  if (init_result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot initialise libcurl: ") +
                             curl_easy_strerror(init_result));
  }
}

[[noreturn]] void reactor_failed(CURLMcode code) {
  throw std::runtime_error(std::string("HTTP reactor failed: ") + curl_multi_strerror(code));
}

}  // namespace

// curl's callbacks into the loop. They only record what curl asks for; curl forbids calling
// back into the multi handle from inside them.
struct CurlCallbacks {
  static int on_socket(CURL*, curl_socket_t socket, int what, void* loop, void*) {
    try {
      static_cast<EventLoop*>(loop)->watch_curl_socket(socket, what);
      return 0;
    } catch (...) {
      return -1;  // curl fails the transfers on this socket
    }
  }
  static curl_socket_t on_open(void* loop, curlsocktype, curl_sockaddr* address) {
    return static_cast<EventLoop*>(loop)->open_curl_socket(address->family, address->socktype,
                                                           address->protocol);
  }
  static int on_close(void* loop, curl_socket_t socket) {
    return static_cast<EventLoop*>(loop)->close_curl_socket(socket);
  }
  static int on_timer(CURLM*, long timeout_ms, void* loop) {
    static_cast<EventLoop*>(loop)->set_curl_timer(timeout_ms);
    return 0;
  }
};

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
  loop_->note_tag(task);
}

TransferAwaiter::~TransferAwaiter() {
  if (in_flight_) {
    loop_->abandon_transfer(*this);
  }
}

bool TransferAwaiter::await_suspend(std::coroutine_handle<> task) {
  task_ = task;
  // false: the handle was refused, result_ already holds the error and the task goes on at once.
  if (!loop_->begin_transfer(*this)) {
    return false;
  }
  loop_->note_tag(task);
  return true;
}

IoAwaiter::~IoAwaiter() {
  if (waiting_) {
    loop_->remove_io_waiter(fd_, interest_, task_);
  }
  if (timer_id_ != 0) {
    loop_->drop_io_deadline(timer_id_);
  }
}

void IoAwaiter::await_suspend(std::coroutine_handle<> task) {
  loop_->add_io_waiter(fd_, interest_, kept_, task);
  task_ = task;
  waiting_ = true;
  if (deadline_ != TimePoint::max()) {
    // The timer wakes the task only while the descriptor has not (see fire_due_timers), so the
    // task is resumed once whichever comes first.
    timer_id_ = loop_->add_io_deadline(*this);
  }
  loop_->note_tag(task);
}

bool IoAwaiter::await_resume() noexcept {
  waiting_ = false;
  if (timer_id_ != 0) {
    loop_->drop_io_deadline(timer_id_);
    timer_id_ = 0;
  }
  return !timed_out_;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

EventLoop::EventLoop() : id_(next_loop_id.fetch_add(1, std::memory_order_relaxed)) {
  ensure_curl_initialized();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the event reactor");
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    close(epoll_fd_);
    throw std::runtime_error("cannot create the HTTP reactor (curl_multi_init failed)");
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlCallbacks::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlCallbacks::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // Concurrent requests to one HTTP/2 server share a connection (curl's default, made explicit).
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

EventLoop::~EventLoop() {
  shutdown();
  // Closing the pooled connections may still report sockets; the callbacks only touch members.
  curl_multi_cleanup(multi_);
  close(epoll_fd_);
}

EventLoop& EventLoop::current() {
  assert(current_loop != nullptr && "no event loop is running on this thread");
  return *current_loop;
}

void EventLoop::set_wait_hook(std::chrono::milliseconds period, std::function<void()> hook) {
  wait_hook_period_ = std::max(period, std::chrono::milliseconds(1));
  wait_hook_ = std::move(hook);
}

void EventLoop::shutdown() {
  assert(!running_ && "shutdown from inside a task");
  // Destroying a root frame destroys the Task it awaits and so, link by link, every frame of
  // the task. Their awaiters unregister on the way (timers, transfers, descriptors, joins), so
  // nothing the loop still holds points into freed memory. A destructor may spawn; the loop
  // takes that too.
  while (!roots_.empty()) {
    auto node = roots_.extract(roots_.begin());
    node.mapped().destroy();
  }
  ready_.clear();
  frame_tags_.clear();
  sleepers_.clear();
  io_deadlines_.clear();
  timers_ = {};
  // Every transfer and descriptor wait belonged to a destroyed frame and is gone by now; this
  // only guards the reactor against an awaiter that was somehow not destroyed.
  for (auto& [easy, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->in_flight_ = false;
  }
  transfers_.clear();
  for (std::size_t fd = 0; fd < watches_.size(); ++fd) {
    watches_[fd].reader = {};
    watches_[fd].writer = {};
  }
  io_waiters_ = 0;
}

void EventLoop::adopt_root(detail::RootFrame root, const void* tag) {
  std::uint64_t id = next_root_id_++;
  // Ids grow, so every root goes at the end of the map.
  auto frame = root.release();
  insert_reusing(roots_, spare_roots_, id, frame);
  frame.promise().loop = this;
  frame.promise().id = id;
  frame.promise().tag = tag;
  if (tag != nullptr) {
    frame_tags_.insert_or_assign(frame.address(), tag);
  }
  schedule(frame);
}

const void* EventLoop::current_task_tag() noexcept {
  return current_loop != nullptr ? current_loop->current_tag_ : nullptr;
}

void EventLoop::note_tag(std::coroutine_handle<> frame) {
  if (current_tag_ != nullptr) {
    frame_tags_.insert_or_assign(frame.address(), current_tag_);
  }
}

void EventLoop::cancel_tagged(const void* tag) {
  if (tag == nullptr) {
    return;
  }
  // Ready frames of the tag are blanked rather than removed: run_ready may be walking the queue
  // right now (this is called from a task), and it skips blanks.
  for (std::coroutine_handle<>& ready : ready_) {
    auto found = ready ? frame_tags_.find(ready.address()) : frame_tags_.end();
    if (found != frame_tags_.end() && found->second == tag) {
      ready = {};
    }
  }
  std::vector<std::uint64_t> doomed;
  for (const auto& [id, frame] : roots_) {
    auto root =
        std::coroutine_handle<detail::RootFrame::promise_type>::from_address(frame.address());
    if (root.promise().tag == tag) {
      doomed.push_back(id);
    }
  }
  // As in shutdown: destroying a root destroys its whole chain of frames, whose awaiters
  // unregister on the way.
  for (std::uint64_t id : doomed) {
    auto node = roots_.extract(id);
    if (!node.empty()) {
      node.mapped().destroy();
    }
  }
  std::erase_if(frame_tags_, [tag](const auto& entry) { return entry.second == tag; });
}

void EventLoop::forget_root(std::uint64_t id) noexcept {
  // The node serves the next spawn: a wave of requests spawns and ends hundreds of tasks.
  extract_to_spare(roots_, spare_roots_, id);
}

void EventLoop::schedule(std::coroutine_handle<> task) {
  ready_.push_back(task);
}

// ---------------------------------------------------------------------------------------------
// Timers

std::uint64_t EventLoop::add_timer(std::chrono::nanoseconds duration,
                                   std::coroutine_handle<> task) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  // Clamp instead of overflowing the clock's representation for absurdly long sleeps.
  Clock::duration wait = std::max(duration, std::chrono::nanoseconds::zero());
  Clock::time_point deadline =
      wait < Clock::time_point::max() - now ? now + wait : Clock::time_point::max();
  std::uint64_t id = push_timer(deadline);
  sleepers_.emplace(id, task);
  return id;
}

std::uint64_t EventLoop::push_timer(std::chrono::steady_clock::time_point deadline) {
  std::uint64_t id = next_timer_id_++;
  timers_.push(Timer{deadline, id});
  return id;
}

std::uint64_t EventLoop::add_io_deadline(IoAwaiter& wait) {
  std::uint64_t id = push_timer(wait.deadline_);
  insert_reusing(io_deadlines_, spare_deadlines_, id, &wait);
  return id;
}

void EventLoop::drop_io_deadline(std::uint64_t id) noexcept {
  extract_to_spare(io_deadlines_, spare_deadlines_, id);
}

void EventLoop::cancel_timer(std::uint64_t id) noexcept {
  sleepers_.erase(id);
}

void EventLoop::fire_due_timers() {
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now) {
    std::uint64_t id = timers_.top().id;
    timers_.pop();
    if (auto sleeper = sleepers_.find(id); sleeper != sleepers_.end()) {
      schedule(sleeper->second);
      sleepers_.erase(sleeper);
    } else if (!io_deadlines_.empty()) {
      auto found = io_deadlines_.find(id);
      if (found == io_deadlines_.end()) {
        continue;
      }
      IoAwaiter& wait = *found->second;
      drop_io_deadline(id);
      wait.timer_id_ = 0;
      // Still waiting: the descriptor has not woken the task, so the deadline does.
      Watch& entry = watch(wait.fd_);
      std::coroutine_handle<>& slot =
          wait.interest_ == IoAwaiter::Interest::kReadable ? entry.reader : entry.writer;
      if (slot == wait.task_) {
        slot = {};
        --io_waiters_;
        wait.waiting_ = false;
        wait.timed_out_ = true;
        schedule(wait.task_);
      }
    }
  }
}

void EventLoop::set_curl_timer(long timeout_ms) noexcept {
  using Clock = std::chrono::steady_clock;
  // 0 asks for a call as soon as possible: the next wait does not block.
  curl_deadline_ = timeout_ms < 0 ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// ---------------------------------------------------------------------------------------------
// Descriptors
//
// Registrations are lazy: when nobody wants a descriptor any more it stays in epoll with its old
// mask, since curl usually wants the socket of a kept-alive connection back for the next request
// at once; the first event nobody asked for takes it out. A descriptor that was closed has left
// epoll by itself and its number may come back for another file, so whenever interest in a
// number starts afresh, epoll is told again.

EventLoop::Watch& EventLoop::watch(int fd) {
  assert(fd >= 0);
  if (static_cast<std::size_t>(fd) >= watches_.size()) {
    watches_.resize(static_cast<std::size_t>(fd) + 1);
  }
  return watches_[static_cast<std::size_t>(fd)];
}

void EventLoop::update_watch(int fd, bool fresh) {
  Watch& entry = watch(fd);
  std::uint32_t wanted =
      entry.curl_events | (entry.reader ? EPOLLIN : 0U) | (entry.writer ? EPOLLOUT : 0U);
  if (wanted == 0 || (!fresh && wanted == entry.registered)) {
    return;
  }
  epoll_event event{};
  event.events = wanted;
  event.data.fd = fd;
  ++registration_changes_;
  int op = entry.registered != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int done = epoll_ctl(epoll_fd_, op, fd, &event);
  if (done != 0 && (errno == ENOENT || errno == EEXIST)) {
    // Our record was out of date: the descriptor was closed and its number reused, or is
    // registered after all.
    op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    done = epoll_ctl(epoll_fd_, op, fd, &event);
  }
  if (done != 0) {
    entry.registered = 0;
    throw std::system_error(errno, std::generic_category(),
                            "cannot watch descriptor " + std::to_string(fd));
  }
  entry.registered = wanted;
}

int EventLoop::open_curl_socket(int family, int type, int protocol) noexcept {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  try {
    Watch& entry = watch(fd);
    entry.tracked = true;
    entry.registered = 0;  // a new socket is in no epoll set
  } catch (...) {
    // Untracked: it is registered afresh whenever curl's interest starts anew.
  }
  return fd;
}

int EventLoop::close_curl_socket(int fd) noexcept {
  if (fd >= 0 && static_cast<std::size_t>(fd) < watches_.size()) {
    Watch& entry = watches_[static_cast<std::size_t>(fd)];
    if (entry.tracked) {
      entry = Watch{};  // closing the socket takes it out of epoll
    }
  }
  return ::close(fd);
}

void EventLoop::watch_curl_socket(int fd, int what) {
  Watch& entry = watch(fd);
  std::uint32_t before = entry.curl_events;
  bool fresh = !entry.tracked && before == 0 && !entry.reader && !entry.writer;
  switch (what) {
    case CURL_POLL_IN:
      entry.curl_events = EPOLLIN;
      break;
    case CURL_POLL_OUT:
      entry.curl_events = EPOLLOUT;
      break;
    case CURL_POLL_INOUT:
      entry.curl_events = EPOLLIN | EPOLLOUT;
      break;
    default:
      entry.curl_events = 0;
      return;  // CURL_POLL_REMOVE: curl is done with it for now
  }
  update_watch(fd, fresh);
}

void EventLoop::add_io_waiter(int fd, IoAwaiter::Interest interest, bool kept,
                              std::coroutine_handle<> task) {
  if (fd < 0) {
    throw std::system_error(EBADF, std::generic_category(), "cannot watch a negative descriptor");
  }
  Watch& entry = watch(fd);
  bool fresh = !kept && entry.curl_events == 0 && !entry.reader && !entry.writer;
  std::coroutine_handle<>& slot =
      interest == IoAwaiter::Interest::kReadable ? entry.reader : entry.writer;
  assert(!slot && "one task waits for each direction of a descriptor");
  slot = task;
  try {
    update_watch(fd, fresh);
  } catch (...) {
    slot = {};
    throw;
  }
  ++io_waiters_;
}

void EventLoop::remove_io_waiter(int fd, IoAwaiter::Interest interest,
                                 std::coroutine_handle<> task) noexcept {
  if (static_cast<std::size_t>(fd) >= watches_.size()) {
    return;
  }
  Watch& entry = watches_[static_cast<std::size_t>(fd)];
  std::coroutine_handle<>& slot =
      interest == IoAwaiter::Interest::kReadable ? entry.reader : entry.writer;
  // The slot is already empty when the loop woke the task and it never ran again, and may then
  // belong to another task.
  if (slot == task) {
    slot = {};
    --io_waiters_;
  }
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool EventLoop::begin_transfer(TransferAwaiter& transfer) {
  // Sockets of the connections this transfer opens go through the loop, which so knows when
  // they close; a connection keeps these callbacks for its lifetime.
  curl_easy_setopt(transfer.easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlCallbacks::on_open);
  curl_easy_setopt(transfer.easy_, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(transfer.easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlCallbacks::on_close);
  curl_easy_setopt(transfer.easy_, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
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

void EventLoop::socket_action(int fd, int mask) {
  int running = 0;
  CURLMcode acted = curl_multi_socket_action(multi_, fd, mask, &running);
  if (acted != CURLM_OK) {
    reactor_failed(acted);
  }
}

// Finished transfers leave the multi handle here and their tasks join the ready queue in the
// order curl reports them.
void EventLoop::collect_finished_transfers() {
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
    wait_for_events(wait_timeout_ms());
    fire_due_timers();
  }
}

// Resumes the coroutines that were ready when this step began; those they wake wait for the next
// step, so a task that keeps yielding cannot starve timers and the network.
void EventLoop::run_ready(const detail::JoinStateBase& target) {
  for (std::size_t n = ready_.size(); n > 0 && !target.finished; --n) {
    std::coroutine_handle<> task = ready_.front();
    ready_.pop_front();
    if (!task) {
      continue;  // a frame of a cancelled run
    }
    current_tag_ = nullptr;
    if (!frame_tags_.empty()) {
      if (auto found = frame_tags_.find(task.address()); found != frame_tags_.end()) {
        current_tag_ = found->second;
        frame_tags_.erase(found);
      }
    }
    detail::resume_with_handoffs(task);
    current_tag_ = nullptr;
  }
}

// The reactor's wait in milliseconds (-1: until an event): none while coroutines are ready, up to
// the nearest timer or curl deadline otherwise, never longer than the wait hook's period.
int EventLoop::wait_timeout_ms() {
  using Clock = std::chrono::steady_clock;
  if (!ready_.empty()) {
    return 0;
  }
  while (!timers_.empty() && !sleepers_.contains(timers_.top().id) &&
         !io_deadlines_.contains(timers_.top().id)) {
    timers_.pop();
  }
  if (timers_.empty() && transfers_.empty() && io_waiters_ == 0) {
    throw std::runtime_error(
        "event loop stalled: no task is ready, sleeping or waiting on the network");
  }
  Clock::time_point deadline = timers_.empty() ? Clock::time_point::max() : timers_.top().deadline;
  if (!transfers_.empty()) {
    deadline = std::min(deadline, curl_deadline_);
  }
  int timeout = -1;
  if (deadline != Clock::time_point::max()) {
    // Round up: waking a little early would only spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
  }
  if (wait_hook_ && (timeout < 0 || timeout > wait_hook_period_.count())) {
    timeout = static_cast<int>(std::min<long long>(wait_hook_period_.count(), INT_MAX));
  }
  return timeout;
}

void EventLoop::wait_for_events(int timeout_ms) {
  if (timeout_ms != 0 || !transfers_.empty() || io_waiters_ != 0) {
    epoll_event events[kMaxEvents];
    int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    if (count < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "event reactor failed");
    }
    for (int i = 0; i < count; ++i) {
      dispatch(events[i].data.fd, events[i].events);
    }
  }
  if (!transfers_.empty() && curl_deadline_ <= std::chrono::steady_clock::now()) {
    curl_deadline_ = std::chrono::steady_clock::time_point::max();
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }
  collect_finished_transfers();
  if (timeout_ms != 0 && wait_hook_) {
    wait_hook_();
  }
}

// Hands one ready descriptor to curl or wakes the tasks waiting for it.
void EventLoop::dispatch(int fd, std::uint32_t events) {
  constexpr std::uint32_t kBroken = EPOLLERR | EPOLLHUP;
  if (static_cast<std::size_t>(fd) >= watches_.size()) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  if (std::uint32_t wanted = watches_[static_cast<std::size_t>(fd)].curl_events; wanted != 0) {
    // An error or hang-up goes to the direction curl waits for: its next read or write there
    // finds out what happened.
    int mask = 0;
    if ((wanted & EPOLLIN) != 0 && (events & (EPOLLIN | kBroken)) != 0) {
      mask |= CURL_CSELECT_IN;
    }
    if ((wanted & EPOLLOUT) != 0 && (events & (EPOLLOUT | kBroken)) != 0) {
      mask |= CURL_CSELECT_OUT;
    }
    if ((events & EPOLLERR) != 0) {
      mask |= CURL_CSELECT_ERR;
    }
    socket_action(fd, mask);  // may change watches_, so the entry is looked up again below
  }
  Watch& entry = watches_[static_cast<std::size_t>(fd)];
  bool woke = false;
  if (entry.reader && (events & (EPOLLIN | kBroken)) != 0) {
    schedule(std::exchange(entry.reader, {}));
    --io_waiters_;
    woke = true;
  }
  if (entry.writer && (events & (EPOLLOUT | kBroken)) != 0) {
    schedule(std::exchange(entry.writer, {}));
    --io_waiters_;
    woke = true;
  }
  if (entry.curl_events == 0 && !entry.reader && !entry.writer) {
    // Nobody wants this descriptor any more (see the lazy registrations above). A task just
    // woken for it mostly waits for it again soon: its registration stays until an event finds
    // nobody waiting (epoll keeps reporting a ready descriptor, so that comes at once).
    if (entry.registered != 0 && !woke) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      entry.registered = 0;
    }
  } else if (woke) {
    update_watch(fd, false);
  }
}

}  // namespace quarn::runtime
