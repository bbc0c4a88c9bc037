// A set of names that remembers the order in which names were first added: lists and
// suggestion candidates drawn from it come out in that order (declaration order), and a sorted
// copy is at hand where an order independent of the program's is wanted.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace quarn {

class NameSet {
 public:
  // Adds `name` unless it is present already.
  void insert(const std::string& name) {
    if (set_.insert(name).second) {
      order_.push_back(name);
    }
  }

  bool contains(const std::string& name) const { return set_.count(name) != 0; }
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
  std::unordered_set<std::string> set_;
  std::vector<std::string> order_;
};

}  // namespace quarn
