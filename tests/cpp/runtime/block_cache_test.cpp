// The block cache: blocks handed out while alive are never handed out twice, their contents
// survive reallocation, blocks may be freed on any thread, and what a thread keeps is bounded.
#include "runtime/net/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::runtime {
namespace {

struct Block {
  unsigned char* bytes;
  std::size_t size;
  unsigned char mark;
};

void fill(const Block& block) {
  std::memset(block.bytes, block.mark, block.size);
}

bool intact(const Block& block) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.bytes[i] != block.mark) {
      return false;
    }
  }
  return true;
}

TEST(BlockCache, BlocksStayTheirOwnAcrossThreads) {
  // Sizes at and around every kind of class edge, and past the largest class.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 100, 1023, 1024, 1025, 3000, 65536, 65537, 200000};
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::mutex handed_lock;
  std::deque<Block> handed;  // blocks one thread allocated and another frees
  std::vector<int> faults(kThreads, 0);
  auto work = [&](int thread) {
    std::vector<Block> mine;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t size : sizes) {
        auto mark = static_cast<unsigned char>(thread * 64 + round % 64);
        Block block{static_cast<unsigned char*>(cache_allocate(size)), size, mark};
        ASSERT_NE(block.bytes, nullptr);
        fill(block);
        mine.push_back(block);
      }
      // Grow one block, keeping its contents.
      Block& grown = mine[mine.size() / 2];
      auto* moved = static_cast<unsigned char*>(cache_reallocate(grown.bytes, grown.size + 5000));
      ASSERT_NE(moved, nullptr);
      grown.bytes = moved;
      faults[thread] += intact(grown) ? 0 : 1;
      grown.size += 5000;
      fill(grown);
      // Free half here, hand the other half to whichever thread comes next.
      for (std::size_t i = 0; i < mine.size(); ++i) {
        faults[thread] += intact(mine[i]) ? 0 : 1;
        if (i % 2 == 0) {
          cache_free(mine[i].bytes);
        } else {
          std::lock_guard lock(handed_lock);
          handed.push_back(mine[i]);
        }
      }
      mine.clear();
      std::vector<Block> taken;
      {
        std::lock_guard lock(handed_lock);
        while (!handed.empty() && taken.size() < 20) {
          taken.push_back(handed.front());
          handed.pop_front();
        }
      }
      for (const Block& block : taken) {
        faults[thread] += intact(block) ? 0 : 1;
        cache_free(block.bytes);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(work, t);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const Block& block : handed) {
    EXPECT_TRUE(intact(block));
    cache_free(block.bytes);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[t], 0) << "thread " << t;
  }
}

TEST(BlockCache, CallocStrdupAndPlainMallocBlocks) {
  // A block the cache once held comes back zeroed from calloc.
  void* used = cache_allocate(64);
  std::memset(used, 0xAB, 64);
  cache_free(used);
  auto* zeroed = static_cast<unsigned char*>(cache_callocate(8, 8));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(zeroed[i], 0) << i;
  }
  cache_free(zeroed);
  EXPECT_EQ(cache_callocate(SIZE_MAX / 2, 4), nullptr);  // the product overflows

  char* copy = cache_strdup("quarn");
  EXPECT_STREQ(copy, "quarn");
  cache_free(copy);

  // Blocks of the C library and of the cache are interchangeable.
  void* plain = std::malloc(100);
  cache_free(plain);
  void* cached = cache_allocate(100);
  std::free(cached);
}

TEST(BlockCache, KeepsBoundedNumbersOfBlocks) {
  const std::size_t before = cached_blocks();
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) {
    blocks.push_back(cache_allocate(48));
  }
  for (void* block : blocks) {
    cache_free(block);
  }
  EXPECT_LT(cached_blocks(), before + blocks.size() / 10);
#if !defined(__SANITIZE_ADDRESS__)
  // The block freed last is the next one of its size handed out.
  void* last = cache_allocate(48);
  cache_free(last);
  void* again = cache_allocate(48);
  EXPECT_EQ(again, last);
  cache_free(again);
#endif
}

}  // namespace
}  // namespace quarn::runtime
