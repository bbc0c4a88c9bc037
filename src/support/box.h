// Box<T>: an owning pointer that copies its pointee deeply, so recursive tree nodes stay
// plain copyable values. A moved-from Box is empty; every other Box holds a value.
// OptionalBox<T>: the same for an optional member that is large and usually absent.
// Both place their node in the thread's open NodeArena, if any (support/node_arena.h).
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "support/node_arena.h"

namespace quarn {

namespace detail {

// The owning pointer behind Box and OptionalBox. The low bit marks a node placed in a
// NodeArena, which is given back to its block rather than deleted.
template <typename T>
class NodePtr {
 public:
  NodePtr() = default;
  template <typename... Args>
  static NodePtr make(Args&&... args) {
    NodePtr made;
    if (void* storage = NodeArena::allocate(sizeof(T), alignof(T))) {
      try {
        new (storage) T(std::forward<Args>(args)...);
      } catch (...) {
        NodeArena::release(storage);
        throw;
      }
      made.bits_ = reinterpret_cast<std::uintptr_t>(storage) | kInArena;
    } else {
      made.bits_ = reinterpret_cast<std::uintptr_t>(new T(std::forward<Args>(args)...));
    }
    return made;
  }
  NodePtr(const NodePtr&) = delete;
  NodePtr& operator=(const NodePtr&) = delete;
  NodePtr(NodePtr&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  NodePtr& operator=(NodePtr&& other) noexcept {
    if (this != &other) {
      reset();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~NodePtr() { reset(); }

  T* get() const { return reinterpret_cast<T*>(bits_ & ~kInArena); }
  explicit operator bool() const { return bits_ != 0; }
  void reset() noexcept {
    if (bits_ == 0) {
      return;
    }
    T* node = get();
    if ((bits_ & kInArena) != 0) {
      node->~T();
      NodeArena::release(node);
    } else {
      delete node;
    }
    bits_ = 0;
  }

 private:
  static constexpr std::uintptr_t kInArena = 1;
  std::uintptr_t bits_ = 0;
};

}  // namespace detail

template <typename T>
class Box {
 public:
  // Implicit by design. A temporary is moved straight into the node: taking it by value would
  // move every node of the tree twice while the parser builds it.
  Box(T&& value) : ptr_(Ptr::make(std::move(value))) {}  // NOLINT
  Box(const T& value) : ptr_(Ptr::make(value)) {}        // NOLINT
  Box(const Box& other) : ptr_(other.ptr_ ? Ptr::make(*other.ptr_.get()) : Ptr()) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) {
      ptr_ = other.ptr_ ? Ptr::make(*other.ptr_.get()) : Ptr();
    }
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_.get(); }
  const T& operator*() const { return *ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T& get() { return *ptr_.get(); }
  const T& get() const { return *ptr_.get(); }

 private:
  using Ptr = detail::NodePtr<T>;
  Ptr ptr_;
};

// Reads like std::optional (test it, dereference it, assign a value or nullopt) and copies
// deeply; the owner pays one pointer instead of the value's whole size.
template <typename T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}                                 // NOLINT: as optional
  OptionalBox(T&& value) : ptr_(Ptr::make(std::move(value))) {}  // NOLINT: as optional
  OptionalBox(const T& value) : ptr_(Ptr::make(value)) {}        // NOLINT: as optional
  OptionalBox(std::optional<T> value) {                          // NOLINT: as optional
    if (value) {
      ptr_ = Ptr::make(std::move(*value));
    }
  }
  OptionalBox(const OptionalBox& other) : ptr_(other ? Ptr::make(*other) : Ptr()) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) {
      ptr_ = other ? Ptr::make(*other) : Ptr();
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }
  ~OptionalBox() = default;

  bool has_value() const { return static_cast<bool>(ptr_); }
  explicit operator bool() const { return static_cast<bool>(ptr_); }
  void reset() { ptr_.reset(); }
  template <typename... Args>
  T& emplace(Args&&... args) {
    ptr_ = Ptr::make(std::forward<Args>(args)...);
    return *ptr_.get();
  }

  T& operator*() { return *ptr_.get(); }
  const T& operator*() const { return *ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  const T& value() const {
    if (!ptr_) {
      throw std::bad_optional_access();
    }
    return *ptr_.get();
  }

  // A copy of the value, for records that hold a std::optional.
  std::optional<T> as_optional() const {
    return ptr_ ? std::optional<T>(*ptr_.get()) : std::nullopt;
  }

  friend bool operator==(const OptionalBox& box, const T& value) { return box && *box == value; }

 private:
  using Ptr = detail::NodePtr<T>;
  Ptr ptr_;
};

}  // namespace quarn
