// Recording and replay: the request key that identifies a request, the store of recorded
// outcomes, and the run mode that decides whether outcomes of live requests are captured
// (record) or every request is answered from the store (replay). The store lives in memory;
// saving and loading it is the business of whoever selects the mode.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/net/http_outcome.h"

namespace quarn::runtime {

// The text that identifies a request among recordings: "{method} {endpoint}{path}" followed by
// "?" and the parameters sorted by name, then value, written "name=value" without encoding and
// joined by "&" (nothing when there are none). `params` are (name, plain value text) pairs as
// sent. Base address, headers and body take no part.
std::string request_key(std::string_view method, std::string_view endpoint, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& params);

// The values of chosen environment variables, each to be replaced by `<NAME>` wherever it
// would be stored, so that recordings of runs that use credentials can be shared. A key holds
// path segments percent-encoded, so the encoded form of a value is replaced too.
class Redactions {
 public:
  Redactions() = default;
  // The current values of the environment variables `names`; a name that is unset or empty
  // redacts nothing.
  static Redactions from_environment(const std::vector<std::string>& names);
  // Replaces `value` by `<name>` from now on (an empty value is ignored).
  void add(const std::string& name, const std::string& value);

  bool empty() const { return rules_.empty(); }
  // `text` with every occurrence of a value replaced, scanning once from left to right and
  // preferring the longest value at each position, so a replacement is never rewritten.
  std::string apply(std::string_view text) const;
  // `value` with every string and map key in it redacted.
  Value apply(const Value& value) const;
  // `outcome` with its body and header values, or its error's message and payload, redacted.
  HttpOutcome apply(const HttpOutcome& outcome) const;

 private:
  struct Rule {
    std::string value;
    std::string placeholder;  // "<NAME>"
  };
  std::vector<Rule> rules_;  // longest value first
};

// Recorded outcomes by request key, in ascending byte-wise key order. Internally locked, each
// lock held for one insertion or lookup, so concurrent fetches of a run may share one store.
class RecordingStore {
 public:
  RecordingStore() = default;
  RecordingStore(const RecordingStore& other);
  RecordingStore& operator=(const RecordingStore& other);

  // Stores `outcome` under `key`, replacing an earlier outcome of that key.
  void insert(std::string key, HttpOutcome outcome);
  // A copy of the outcome stored under `key`, if any.
  std::optional<HttpOutcome> lookup(std::string_view key) const;
  // A copy of every entry, in ascending key order.
  std::vector<std::pair<std::string, HttpOutcome>> entries() const;
  std::size_t size() const;

  // What record_outcome and replay_outcome redact in keys and outcomes; none unless set before
  // the run. insert and lookup take keys as they are.
  void set_redactions(Redactions redactions) { redactions_ = std::move(redactions); }
  const Redactions& redactions() const { return redactions_; }

 private:
  Redactions redactions_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpOutcome, std::less<>> outcomes_;
};

// Where responses come from during one run; fixed for the whole run. The store is shared with
// whoever set the run up, who supplies it before the run (never null) and may save it after.
struct RunMode {
  struct Live {};  // mocks and the network; nothing is stored
  struct Record {  // like Live, and every live outcome is stored in `store`
    std::shared_ptr<RecordingStore> store;
  };
  struct Replay {  // every fetch is answered from `store`; mocks and the network are not asked
    std::shared_ptr<const RecordingStore> store;
  };
  using Node = std::variant<Live, Record, Replay>;
  Node node;
};

// Stores a copy of the live outcome `outcome` under `key` when `mode` records, both redacted
// by the store's redactions; otherwise does nothing.
void record_outcome(const RunMode& mode, std::string key, const HttpOutcome& outcome);

// A copy of the outcome recorded in `store` under `key` (redacted the way recording redacts
// it), or nothing.
std::optional<HttpOutcome> replay_outcome(const RecordingStore& store, std::string_view key);

// The failure of a replayed fetch whose request `key` (already redacted) was never recorded.
std::string missing_recording_message(std::string_view key);

}  // namespace quarn::runtime
