// Request keys, the recording store and the record and replay operations of the run modes.
#include "runtime/record/recording.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/eval/path_segment.h"
#include "support/overloaded.h"

namespace quarn::runtime {

std::string request_key(std::string_view method, std::string_view endpoint, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  using QueryParam = std::pair<std::string, std::string>;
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
  char separator = '?';
  for (const QueryParam* param : sorted) {
    key.append(1, separator).append(param->first).append("=").append(param->second);
    separator = '&';
  }
  return key;
}

// ---------------------------------------------------------------------------------------------
// Redactions
// ---------------------------------------------------------------------------------------------

Redactions Redactions::from_environment(const std::vector<std::string>& names) {
  Redactions redactions;
  for (const std::string& name : names) {
    if (const char* value = std::getenv(name.c_str())) {
      redactions.add(name, value);
    }
  }
  return redactions;
}

void Redactions::add(const std::string& name, const std::string& value) {
  if (value.empty()) {
    return;
  }
  std::string encoded;
  append_path_segment(encoded, value);
  for (const std::string& form : {value, encoded}) {
    auto same = [&](const Rule& rule) { return rule.value == form; };
    if (std::none_of(rules_.begin(), rules_.end(), same)) {
      rules_.push_back(Rule{form, "<" + name + ">"});
    }
  }
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.value.size() > b.value.size(); });
}

std::string Redactions::apply(std::string_view text) const {
  if (rules_.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Rule* hit = nullptr;
    for (const Rule& rule : rules_) {
      if (text.substr(i).starts_with(rule.value)) {
        hit = &rule;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->placeholder;
      i += hit->value.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

Value Redactions::apply(const Value& value) const {
  if (rules_.empty()) {
    return value;
  }
  return std::visit(
      Overloaded{
          [&](const Value::String& v) { return make_string(apply(std::string_view(v.text))); },
          [&](const Value::List& v) {
            std::vector<Value> items;
            items.reserve(v.items.size());
            for (const Value& item : v.items) {
              items.push_back(apply(item));
            }
            return make_list(std::move(items));
          },
          [&](const Value::Map& v) {
            std::vector<MapEntry> entries;
            entries.reserve(v.entries.size());
            for (const MapEntry& entry : v.entries) {
              entries.push_back(MapEntry{apply(std::string_view(entry.key)), apply(entry.value)});
            }
            return Value{Value::Map::from_entries(std::move(entries))};
          },
          [&](const Value::Ok& v) { return make_ok(apply(*v.value)); },
          [&](const Value::Err& v) {
            ErrorValue error = *v.error;
            error.message = apply(std::string_view(error.message));
            if (error.payload) {
              error.payload = apply(*error.payload);
            }
            return make_err(std::move(error));
          },
          [&](const auto&) { return value; },
      },
      value.node);
}

HttpOutcome Redactions::apply(const HttpOutcome& outcome) const {
  if (const Value* body = outcome.body()) {
    const auto& ok = std::get<HttpOutcome::Ok>(outcome.node);
    ResponseHeaders headers;
    headers.reserve(ok.headers.size());
    for (const auto& [name, value] : ok.headers) {
      headers.emplace_back(name, apply(std::string_view(value)));
    }
    return HttpOutcome::ok(apply(*body), ok.status, std::move(headers));
  }
  ErrorValue error = *outcome.error();
  error.message = apply(std::string_view(error.message));
  if (error.payload) {
    error.payload = apply(*error.payload);
  }
  return HttpOutcome::err(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------------------------

RecordingStore::RecordingStore(const RecordingStore& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  outcomes_ = other.outcomes_;
  redactions_ = other.redactions_;
}

RecordingStore& RecordingStore::operator=(const RecordingStore& other) {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    outcomes_ = other.outcomes_;
    redactions_ = other.redactions_;
  }
  return *this;
}

void RecordingStore::insert(std::string key, HttpOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.insert_or_assign(std::move(key), std::move(outcome));
}

std::optional<HttpOutcome> RecordingStore::lookup(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = outcomes_.find(key);
  if (found == outcomes_.end()) {
    return std::nullopt;
  }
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
  if (record != nullptr && record->store) {
    const Redactions& redactions = record->store->redactions();
    if (redactions.empty()) {
      record->store->insert(std::move(key), outcome);
    } else {
      record->store->insert(redactions.apply(std::string_view(key)), redactions.apply(outcome));
    }
  }
}

std::optional<HttpOutcome> replay_outcome(const RecordingStore& store, std::string_view key) {
  return store.lookup(store.redactions().apply(key));
}

std::string missing_recording_message(std::string_view key) {
  std::string message = "no recorded response for `";
  message.append(key).append("` \u2014 capture it with `--record` first");
  return message;
}

}  // namespace quarn::runtime
