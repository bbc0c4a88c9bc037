// FlatHashMap and FlatHashSet: open-addressing hash tables for the analyses' large tables of
// names. A node-based std::unordered_map reaches a key through a bucket and a node, and a string
// key's bytes through one more pointer; once a table outgrows the cache, as it does in a program
// of several megabytes, each of those hops is a miss. These tables keep keys and values inline
// in one array of slots, probed linearly from the hash's place in a power-of-two capacity, and
// store the full hash beside each key: a probe compares the key's bytes only when the hashes
// agree, which among different keys is all but never.
//
// Keys are std::string_view (the table views strings that must outlive it) or std::string (the
// table owns copies). Either form is looked up by std::string_view, and a string key is copied
// only when it is added. Pointers to values are good until the next key is added.
//
// for_each visits the slots in an order made by the hashes and the table's growth: no order
// that reaches output may be drawn from it. There is no erase: no user needs one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn {

// The hash of a name: the same for a std::string and a view of its bytes, so standard maps
// keyed by std::string (with std::equal_to<>) can be searched with a view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

namespace flat_hash_detail {

struct NoValue {};

// The slot array shared by the map and the set.
template <typename Key, typename Value, typename Hash>
class Table {
  static_assert(std::is_same_v<Key, std::string_view> || std::is_same_v<Key, std::string>,
                "keys are names: std::string_view or std::string");

 public:
  struct Slot {
    std::size_t hash = 0;  // 0 marks an empty slot; a key that hashes to 0 is stored as 1
    Key key{};
    [[no_unique_address]] Value value{};
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // How many keys fit before the table grows.
  std::size_t capacity() const { return slots_.size() - slots_.size() / 4; }

  // Makes room for `count` keys in all, so that adding up to that many allocates nothing.
  void reserve(std::size_t count) {
    std::size_t slots = kMinSlots;
    while (slots - slots / 4 < count) {
      slots *= 2;
    }
    if (slots > slots_.size()) {
      rehash(slots);
    }
  }

  // Forgets every key but keeps the slots.
  void clear() {
    if (size_ != 0) {
      for (Slot& slot : slots_) {
        if (slot.hash != 0) {
          slot = Slot{};
        }
      }
      size_ = 0;
    }
  }

  // Forgets every key and frees the slots.
  void release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

  Slot* find(std::string_view key) {
    if (size_ == 0) {
      return nullptr;
    }
    std::size_t hash = hash_of(key);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.hash == hash && std::string_view(slot.key) == key) {
        return &slot;
      }
      if (slot.hash == 0) {
        return nullptr;
      }
    }
  }
  const Slot* find(std::string_view key) const { return const_cast<Table*>(this)->find(key); }

  // The slot of `key`, added with a default value when absent; true when it was added.
  // `key` is anything a Key is made from: a view, a string (copied or moved), a literal.
  template <typename K>
  std::pair<Slot*, bool> find_or_add(K&& key) {
    std::string_view view(key);
    std::size_t hash = hash_of(view);
    if (slots_.empty()) {
      rehash(kMinSlots);
    }
    std::size_t i = hash & (slots_.size() - 1);
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.hash == hash && std::string_view(slot.key) == view) {
        return {&slot, false};
      }
      if (slot.hash == 0) {
        break;
      }
    }
    if (size_ + 1 > capacity()) {
      rehash(slots_.size() * 2);
      i = free_slot(hash);
    }
    Slot& slot = slots_[i];
    slot.hash = hash;
    slot.key = Key(std::forward<K>(key));
    ++size_;
    return {&slot, true};
  }

  // Calls fn(slot) for every key held, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.hash != 0) {
        fn(slot);
      }
    }
  }

 private:
  static constexpr std::size_t kMinSlots = 8;

  std::size_t hash_of(std::string_view key) const {
    std::size_t hash = hash_(key);
    return hash == 0 ? 1 : hash;
  }

  // The first empty slot on the probe path of `hash`.
  std::size_t free_slot(std::size_t hash) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].hash != 0) {
      i = (i + 1) & mask;
    }
    return i;
  }

  // Moves every key into a fresh array of `count` slots (a power of two).
  void rehash(std::size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    for (Slot& slot : old) {
      if (slot.hash != 0) {
        slots_[free_slot(slot.hash)] = std::move(slot);
      }
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two of them
  std::size_t size_ = 0;
  [[no_unique_address]] Hash hash_;
};

// What the map and the set share: the table and its size.
template <typename Key, typename Value, typename Hash>
class Base {
 public:
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void reserve(std::size_t count) { table_.reserve(count); }
  void clear() { table_.clear(); }
  void release() { table_.release(); }
  // Forgets every key. The slots are kept for the next use while they hold at most `kept` keys,
  // and freed beyond that: clearing costs the table's full size, which a table that one use
  // grew large would otherwise charge every later clear.
  void clear_keeping(std::size_t kept) {
    if (capacity() > kept) {
      release();
    } else {
      clear();
    }
  }
  std::size_t capacity() const { return table_.capacity(); }

 protected:
  Table<Key, Value, Hash> table_;
};

}  // namespace flat_hash_detail

// A map from names to values.
template <typename Key, typename Value, typename Hash = NameHash>
class FlatHashMap : public flat_hash_detail::Base<Key, Value, Hash> {
  using flat_hash_detail::Base<Key, Value, Hash>::table_;

 public:
  // The value of `key`, or null.
  Value* find(std::string_view key) {
    auto* slot = table_.find(key);
    return slot == nullptr ? nullptr : &slot->value;
  }
  const Value* find(std::string_view key) const {
    const auto* slot = table_.find(key);
    return slot == nullptr ? nullptr : &slot->value;
  }
  bool contains(std::string_view key) const { return table_.find(key) != nullptr; }

  // The value of `key`, added as Value{} when absent.
  template <typename K>
  Value& operator[](K&& key) {
    return table_.find_or_add(std::forward<K>(key)).first->value;
  }

  // Adds `key` with `value` unless present; the value held and true when it was added.
  template <typename K>
  std::pair<Value*, bool> try_emplace(K&& key, Value value) {
    auto [slot, added] = table_.find_or_add(std::forward<K>(key));
    if (added) {
      slot->value = std::move(value);
    }
    return {&slot->value, added};
  }

  // Sets the value of `key`; true when the key was new.
  template <typename K>
  bool insert_or_assign(K&& key, Value value) {
    auto [slot, added] = table_.find_or_add(std::forward<K>(key));
    slot->value = std::move(value);
    return added;
  }

  // Calls fn(key, value) for every entry, in no order to rely on.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    table_.for_each([&](const auto& slot) { fn(std::string_view(slot.key), slot.value); });
  }
};

// A set of names.
template <typename Key, typename Hash = NameHash>
class FlatHashSet : public flat_hash_detail::Base<Key, flat_hash_detail::NoValue, Hash> {
  using flat_hash_detail::Base<Key, flat_hash_detail::NoValue, Hash>::table_;

 public:
  bool contains(std::string_view key) const { return table_.find(key) != nullptr; }

  // Adds `key`; true when it was not present.
  template <typename K>
  bool insert(K&& key) {
    return table_.find_or_add(std::forward<K>(key)).second;
  }

  // Calls fn(key) for every key, in no order to rely on.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    table_.for_each([&](const auto& slot) { fn(std::string_view(slot.key)); });
  }
};

}  // namespace quarn
