// A per-thread cache of freed heap blocks by size class, for the allocations a request makes and
// frees again at once: coroutine frames and libcurl's own blocks. A request wave allocates
// hundreds of blocks of a few sizes and frees them together, which overflows the C library's
// small per-thread cache and sends most of them through its slower shared paths; this cache keeps
// them for the next wave instead.
//
// Every block it hands out is an ordinary malloc block, and it takes back any malloc block (it
// asks the C library for the block's size), so blocks may be freed on another thread than the one
// that allocated them, and a block may go to plain free() or come from plain malloc() as well.
// Under the address sanitizer it passes everything straight through, so that a block used after
// it was freed is still caught.
#pragma once

#include <cstddef>
#include <new>

namespace quarn::runtime {

// A block of at least `size` bytes, or nullptr when the C library has no memory left.
void* cache_allocate(std::size_t size) noexcept;

// Takes `block` back (nullptr is ignored): into this thread's cache while its size class has
// room, else to the C library.
void cache_free(void* block) noexcept;

// realloc, calloc and strdup over the cache, for libcurl.
void* cache_reallocate(void* block, std::size_t size) noexcept;
void* cache_callocate(std::size_t count, std::size_t size) noexcept;
char* cache_strdup(const char* text) noexcept;

// An allocator over the cache, for the small shared states a request makes
// (std::allocate_shared).
template <typename T>
struct CacheAllocator {
  using value_type = T;
  CacheAllocator() noexcept = default;
  template <typename U>
  CacheAllocator(const CacheAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    void* block = cache_allocate(count * sizeof(T));
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { cache_free(block); }
  template <typename U>
  bool operator==(const CacheAllocator<U>&) const noexcept {
    return true;
  }
};

// Blocks this thread's cache holds now (for tests).
std::size_t cached_blocks() noexcept;

// Initialises libcurl for this process once, with the cache as its allocator. When libcurl was
// already initialised by someone else in the process, it keeps the allocator it has. Returns
// curl's result code (0 on success).
int init_curl_with_cache() noexcept;

}  // namespace quarn::runtime
