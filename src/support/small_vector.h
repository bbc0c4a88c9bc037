// SmallVector<T, N>: a vector of plain values whose first N elements live inside the object, so a
// list that rarely grows past N (an operation's dependencies, the names it reads) costs no heap
// allocation. Past N it moves to the heap and grows by doubling like std::vector. Only for
// trivially copyable T: elements are copied as bytes and never destroyed one by one.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>

namespace quarn {

template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");
  static_assert(N > 0, "no inline storage: use std::vector");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  SmallVector() : heap_(nullptr) {}
  SmallVector(std::initializer_list<T> items) : SmallVector() {
    assign(items.begin(), items.end());
  }
  template <typename It>
  SmallVector(It first, It last) : SmallVector() {
    assign(first, last);
  }
  SmallVector(const SmallVector& other) : SmallVector() { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept : SmallVector() { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }
  ~SmallVector() { release(); }

  // Replaces the contents with [first, last), which must not point into this vector.
  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<std::size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) {
      push_back(*first);
    }
  }

  void push_back(const T& value) {
    if (size_ == capacity_) {
      T copy = value;  // `value` may be an element of this vector
      grow(std::size_t{capacity_} * 2);
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = value;
  }
  void pop_back() {
    assert(size_ > 0);
    --size_;
  }
  void clear() { size_ = 0; }  // keeps the capacity
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) {
      grow(capacity);
    }
  }

  T* data() { return on_heap() ? heap_ : inline_; }
  const T* data() const { return on_heap() ? heap_ : inline_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) {
    assert(i < size_);
    return data()[i];
  }
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return data()[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  operator std::span<const T>() const { return {data(), size_}; }  // NOLINT: as a container

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const { return capacity_ > N; }

  void grow(std::size_t capacity) {
    T* grown = static_cast<T*>(::operator new(capacity * sizeof(T)));
    if (size_ > 0) {
      std::memcpy(static_cast<void*>(grown), data(), size_ * sizeof(T));
    }
    release();
    heap_ = grown;
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  void release() noexcept {
    if (on_heap()) {
      ::operator delete(heap_);
      capacity_ = N;
    }
  }
  // Takes the contents of `other`, which is left empty; this vector holds no heap storage.
  void take(SmallVector& other) noexcept {
    size_ = other.size_;
    if (other.on_heap()) {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    } else {
      capacity_ = N;
      std::memcpy(static_cast<void*>(inline_), other.inline_, size_ * sizeof(T));
    }
    other.size_ = 0;
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;  // N while the elements are inline
  union {
    T inline_[N];
    T* heap_;
  };
};

}  // namespace quarn
