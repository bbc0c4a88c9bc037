// The run's cache of successful responses (decoded body, status and headers), shared by every
// concurrent fetch of the run. It is the one mutable part of the HTTP client, so it guards itself:
// each lookup and each store holds the lock for that single operation only, never across a network
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/eval/value.h"
#include "runtime/net/http_outcome.h"

namespace quarn::runtime {

class ResponseCache {
 public:
  using Clock = std::chrono::steady_clock;

  // A copy of the response stored under `key` if its expiry lies strictly after `now`. An
  // expired entry stays in place until the next store of its key replaces it.
  std::optional<HttpOutcome> lookup(std::string_view key, Clock::time_point now) const;

  // Stores a copy of the success `response` (its body already read) under `key`, expiring
  // `ttl_ms` after `now` (a lifetime too long for the clock never expires); replaces any
  // earlier entry of `key`.
  void store(std::string key, HttpOutcome response, Clock::time_point now, std::uint64_t ttl_ms);

  std::size_t size() const;

 private:
  struct Entry {
    HttpOutcome response;
    Clock::time_point expires;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
};

}  // namespace quarn::runtime
