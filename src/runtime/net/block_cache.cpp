// The block cache: per thread, one stack of free blocks per size class, bounded in count per
// class and in bytes overall. Small classes step by 16 bytes up to 1 KiB, larger ones double up
// to 64 KiB; anything larger goes straight to the C library.
#include "runtime/net/block_cache.h"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_BLOCK_CACHE_PASS_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_BLOCK_CACHE_PASS_THROUGH 1
#endif
#endif

namespace quarn::runtime {
namespace {

constexpr std::size_t kStep = 16;
constexpr std::size_t kSmallLimit = 1024;                   // classes 16, 32, ..., 1024
constexpr std::size_t kSmallClasses = kSmallLimit / kStep;  // 64
constexpr std::size_t kLargeClasses = 6;                    // 2 KiB, 4 KiB, ..., 64 KiB
constexpr std::size_t kLargeLimit = kSmallLimit << kLargeClasses;
constexpr std::size_t kClasses = kSmallClasses + kLargeClasses;
constexpr std::size_t kSmallDepth = 256;  // blocks kept per small class
// Blocks kept per large class: the frames of a request's outer tasks take 2 to 4 KiB, and a
// wave holds hundreds of them at once; the largest classes keep fewer.
constexpr std::size_t kFrameLimit = 4096;
constexpr std::size_t kFrameDepth = 256;
constexpr std::size_t kLargeDepth = 32;
constexpr std::size_t kMaxCachedBytes = std::size_t{8} << 20;

constexpr std::size_t class_size(std::size_t index) {
  return index < kSmallClasses ? (index + 1) * kStep : kSmallLimit << (index - kSmallClasses + 1);
}

constexpr std::size_t class_depth(std::size_t index) {
  return index < kSmallClasses              ? kSmallDepth
         : class_size(index) <= kFrameLimit ? kFrameDepth
                                            : kLargeDepth;
}

// The smallest class that holds `size` bytes; kClasses when none does.
std::size_t class_for_request(std::size_t size) {
  if (size <= kSmallLimit) {
    return size == 0 ? 0 : (size - 1) / kStep;
  }
  if (size > kLargeLimit) {
    return kClasses;
  }
  std::size_t index = kSmallClasses;
  while (class_size(index) < size) {
    ++index;
  }
  return index;
}

// The largest class a block of `usable` bytes can serve; kClasses when it is too small or too
// large to keep.
std::size_t class_for_block(std::size_t usable) {
  if (usable < kStep || usable >= (kLargeLimit << 1)) {
    return kClasses;
  }
  if (usable < (kSmallLimit << 1)) {
    return usable >= kSmallLimit ? kSmallClasses - 1 : usable / kStep - 1;
  }
  std::size_t index = kSmallClasses;
  while (index + 1 < kClasses && class_size(index + 1) <= usable) {
    ++index;
  }
  return index;
}

struct Bin {
  void** blocks = nullptr;  // class_depth(index) slots, allocated with the cache
  std::size_t count = 0;
};

struct ThreadCache {
  Bin bins[kClasses];
  std::size_t bytes = 0;
  void* slots = nullptr;

  ThreadCache() {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kClasses; ++i) {
      total += class_depth(i);
    }
    slots = std::malloc(total * sizeof(void*));
    if (slots == nullptr) {
      return;  // no slots: every block passes through
    }
    auto** next = static_cast<void**>(slots);
    for (std::size_t i = 0; i < kClasses; ++i) {
      bins[i].blocks = next;
      next += class_depth(i);
    }
  }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() {
    for (Bin& bin : bins) {
      for (std::size_t i = 0; i < bin.count; ++i) {
        std::free(bin.blocks[i]);
      }
      bin.count = 0;
    }
    std::free(slots);
  }
};

#ifndef QUARN_BLOCK_CACHE_PASS_THROUGH

// The cache of this thread, made at its first use. Once the thread has begun to exit (its cache
// is gone), blocks pass straight through.
thread_local bool cache_gone = false;

struct CacheHolder {
  ThreadCache* cache = nullptr;
  ~CacheHolder() {
    cache_gone = true;
    delete cache;
    cache = nullptr;
  }
};
thread_local CacheHolder holder;

ThreadCache* this_thread_cache() noexcept {
  if (cache_gone) {
    return nullptr;
  }
  if (holder.cache == nullptr) {
    holder.cache = new (std::nothrow) ThreadCache();
  }
  return holder.cache;
}

#endif

}  // namespace

void* cache_allocate(std::size_t size) noexcept {
#ifndef QUARN_BLOCK_CACHE_PASS_THROUGH
  std::size_t index = class_for_request(size);
  if (index == kClasses) {
    return std::malloc(size);
  }
  if (ThreadCache* cache = this_thread_cache(); cache != nullptr && cache->slots != nullptr) {
    Bin& bin = cache->bins[index];
    if (bin.count > 0) {
      cache->bytes -= class_size(index);
      return bin.blocks[--bin.count];
    }
  }
  return std::malloc(class_size(index));
#else
  return std::malloc(size == 0 ? 1 : size);
#endif
}

void cache_free(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
#ifndef QUARN_BLOCK_CACHE_PASS_THROUGH
  std::size_t index = class_for_block(malloc_usable_size(block));
  if (index != kClasses) {
    if (ThreadCache* cache = this_thread_cache(); cache != nullptr && cache->slots != nullptr) {
      Bin& bin = cache->bins[index];
      if (bin.count < class_depth(index) && cache->bytes + class_size(index) <= kMaxCachedBytes) {
        bin.blocks[bin.count++] = block;
        cache->bytes += class_size(index);
        return;
      }
    }
  }
#endif
  std::free(block);
}

void* cache_reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) {
    return cache_allocate(size);
  }
  if (size <= malloc_usable_size(block)) {
    return block;  // it still fits (realloc may hand the same block back)
  }
  return std::realloc(block, size);
}

void* cache_callocate(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
    return nullptr;
  }
  void* block = cache_allocate(count * size);
  if (block != nullptr) {
    std::memset(block, 0, count * size);
  }
  return block;
}

char* cache_strdup(const char* text) noexcept {
  std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(cache_allocate(length));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
  }
  return copy;
}

std::size_t cached_blocks() noexcept {
#ifndef QUARN_BLOCK_CACHE_PASS_THROUGH
  std::size_t count = 0;
  if (ThreadCache* cache = this_thread_cache(); cache != nullptr) {
    for (const Bin& bin : cache->bins) {
      count += bin.count;
    }
  }
  return count;
#else
  return 0;
#endif
}

int init_curl_with_cache() noexcept {
  // curl_global_init_mem keeps curl's allocator when curl was initialised before; either way
  // every block curl holds is a malloc block, which both allocators can free.
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, &cache_allocate, &cache_free, &cache_reallocate,
                              &cache_strdup, &cache_callocate);
}

}  // namespace quarn::runtime
