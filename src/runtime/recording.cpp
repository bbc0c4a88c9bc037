// Request keys, the recording store and the record and replay operations of the run modes.
#include "runtime/recording.h"

#include <algorithm>

namespace quarn::runtime {

std::string request_key(std::string_view method, std::string_view endpoint, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  using QueryParam = std::pair<std::string, std::string>;
  // Sorts pointers, so the caller's parameters are neither copied nor reordered. Pairs compare by
  // name and then by value, so the order in which a request lists its parameters does not affect
  // its key: "GET", "api", "/users" with b=2 and a=1 gives "GET api/users?a=1&b=2".
  std::vector<const QueryParam*> sorted;
  sorted.reserve(params.size());
  for (const QueryParam& param : params) {
    sorted.push_back(&param);
  }
  // std::string compares bytes as unsigned char, so this is the byte-wise order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const QueryParam* a, const QueryParam* b) { return *a < *b; });
  std::string key(method);
  key.append(" ").append(endpoint).append(path);
  // Becomes '&' after the first parameter; with no parameters the key has no '?' at all.
  char separator = '?';
  for (const QueryParam* param : sorted) {
    key.append(1, separator).append(param->first).append("=").append(param->second);
    separator = '&';
  }
  return key;
}

RecordingStore::RecordingStore(const RecordingStore& other) {
  // Only the source needs locking, as no other thread can see an object still being constructed.
  std::lock_guard<std::mutex> lock(other.mutex_);
  outcomes_ = other.outcomes_;
}

RecordingStore& RecordingStore::operator=(const RecordingStore& other) {
  // Assigning a store to itself would lock one mutex twice. For two stores, scoped_lock takes both
  // without deadlock even if another thread assigns the opposite way.
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    outcomes_ = other.outcomes_;
  }
  return *this;
}

void RecordingStore::insert(std::string key, HttpOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later outcome for the same key replaces the earlier one.
  outcomes_.insert_or_assign(std::move(key), std::move(outcome));
}

std::optional<HttpOutcome> RecordingStore::lookup(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = outcomes_.find(key);
  if (found == outcomes_.end()) {
    return std::nullopt;
  }
  // Returns a copy, which stays valid after the lock is released.
  return found->second;
}

std::vector<std::pair<std::string, HttpOutcome>> RecordingStore::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {outcomes_.begin(), outcomes_.end()};
}

std::size_t RecordingStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcomes_.size();
}

void record_outcome(const RunMode& mode, std::string key, const HttpOutcome& outcome) {
  const auto* record = std::get_if<RunMode::Record>(&mode.node);
  // In other run modes, or without a store, nothing is recorded.
  if (record != nullptr && record->store) {
    record->store->insert(std::move(key), outcome);
  }
}

std::optional<HttpOutcome> replay_outcome(const RecordingStore& store, std::string_view key) {
  return store.lookup(key);
}

std::string missing_recording_message(std::string_view key) {
  std::string message = "no recorded response for `";
  message.append(key).append("` \u2014 capture it with `--record` first");
  return message;
}

}  // namespace quarn::runtime
