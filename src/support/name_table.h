// NameTable<Value>: a table from names to values for the analyses' many small scopes and plans.
// Most of them hold a handful of names, for which a hash table costs more to build than it
// saves, so the table searches its list of entries and indexes them by hash only once they
// outgrow kScanned. Entries stay in the order their names were first added.
//
// Keys are views: the strings they view must outlive the table. A pointer or reference to a
// value is good until the next name is added.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "support/flat_hash.h"

namespace quarn {

template <typename Value>
class NameTable {
 public:
  using Entry = std::pair<std::string_view, Value>;

  // The value of `name`, or null.
  Value* find(std::string_view name) {
    if (index_.empty()) {
      for (Entry& entry : entries_) {
        if (entry.first == name) {
          return &entry.second;
        }
      }
      return nullptr;
    }
    const std::size_t* found = index_.find(name);
    return found == nullptr ? nullptr : &entries_[*found].second;
  }
  const Value* find(std::string_view name) const {
    return const_cast<NameTable*>(this)->find(name);
  }

  // The value of `name`, added as Value{} when absent.
  Value& operator[](std::string_view name) {
    if (Value* value = find(name)) {
      return *value;
    }
    return add(name, Value{});
  }

  // Sets the value of `name`; true when the name was new.
  bool insert_or_assign(std::string_view name, Value value) {
    if (Value* existing = find(name)) {
      *existing = std::move(value);
      return false;
    }
    add(name, std::move(value));
    return true;
  }

  // The entries in the order their names were first added.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // Forgets every name but keeps the storage of the list, for a table reused from one small
  // scope or plan to the next. A large index is freed rather than kept: clearing it costs its
  // full size, which every later clear would pay again.
  void clear() {
    entries_.clear();
    index_.clear_keeping(kKeptIndex);
  }

 private:
  static constexpr std::size_t kScanned = 16;
  static constexpr std::size_t kKeptIndex = 256;

  Value& add(std::string_view name, Value value) {
    entries_.emplace_back(name, std::move(value));
    if (entries_.size() > kScanned) {
      if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
          index_.try_emplace(entries_[i].first, i);
        }
      } else {
        index_.try_emplace(name, entries_.size() - 1);
      }
    }
    return entries_.back().second;
  }

  std::vector<Entry> entries_;
  FlatHashMap<std::string_view, std::size_t> index_;  // empty until entries_ outgrow
};

}  // namespace quarn
