// The response cache: a locked hash map from request text to response and expiry instant.
#include "runtime/net/response_cache.h"

#include <utility>

namespace quarn::runtime {

std::optional<HttpOutcome> ResponseCache::lookup(std::string_view key,
                                                 Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || !(found->second.expires > now)) {
    return std::nullopt;
  }
  return found->second.response;
}

void ResponseCache::store(std::string key, HttpOutcome response, Clock::time_point now,
                          std::uint64_t ttl_ms) {
  // now + ttl computed without overflowing the clock's representation.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  Clock::time_point expires =
      ttl_ms < static_cast<std::uint64_t>(room.count())
          ? now + std::chrono::milliseconds(static_cast<std::int64_t>(ttl_ms))
          : Clock::time_point::max();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(response), expires});
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quarn::runtime
