// A set of names that remembers the order in which names were first added: lists and
// suggestion candidates drawn from it come out in that order (declaration order), and a sorted
// copy is at hand where an order independent of the program's is wanted.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/flat_hash.h"

namespace quarn {

class NameSet {
 public:
  // Adds `name` unless it is present already.
  void insert(const std::string& name) {
    if (set_.insert(name)) {
      order_.push_back(name);
    }
  }

  // Makes room for `count` names in all.
  void reserve(std::size_t count) {
    set_.reserve(count);
    order_.reserve(count);
  }

  bool contains(std::string_view name) const { return set_.contains(name); }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }

  // The names in the order they were first added.
  const std::vector<std::string>& in_order() const { return order_; }

  // The names sorted by their bytes (unsigned), as std::string orders them.
  std::vector<std::string> sorted() const {
    std::vector<std::string> names = order_;
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  FlatHashSet<std::string> set_;
  std::vector<std::string> order_;
};

}  // namespace quarn
