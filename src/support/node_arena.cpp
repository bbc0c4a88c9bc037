#include "support/node_arena.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace quarn {
namespace {

// The start of every block. `pending` begins at kOpen; every node destroyed takes one off, and
// retiring the block takes off kOpen less the number of nodes placed in it, so it reaches zero
// exactly when the block is retired and empty, whichever comes last.
struct BlockHeader {
  std::atomic<std::uint64_t> pending;
};

constexpr std::uint64_t kOpen = std::uint64_t{1} << 62;
constexpr std::size_t kFirstNode =
    (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

thread_local NodeArena* open_arena = nullptr;
std::atomic<std::size_t> blocks_in_use{0};

// Takes `count` off the block's pending count and frees the block when that was the last.
void drop(BlockHeader* header, std::uint64_t count) noexcept {
  if (header->pending.fetch_sub(count, std::memory_order_acq_rel) == count) {
    header->~BlockHeader();
    std::free(header);
    blocks_in_use.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

NodeArena::Scope::Scope() : arena_(new NodeArena()), outer_(open_arena) {
  open_arena = arena_;
}

NodeArena::Scope::~Scope() {
  open_arena = outer_;
  arena_->retire();
  delete arena_;
}

void* NodeArena::allocate(std::size_t size, std::size_t align) {
  NodeArena* arena = open_arena;
  if (arena == nullptr || size > kMaxNodeSize || align > alignof(std::max_align_t)) {
    return nullptr;
  }
  std::size_t start = (arena->used_ + align - 1) & ~(align - 1);
  if (arena->block_ == nullptr || start + size > kBlockSize) {
    arena->retire();
    void* block = std::aligned_alloc(kBlockSize, kBlockSize);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    new (block) BlockHeader{kOpen};
    blocks_in_use.fetch_add(1, std::memory_order_relaxed);
    arena->block_ = static_cast<char*>(block);
    arena->allocated_ = 0;
    start = kFirstNode;
  }
  arena->used_ = start + size;
  ++arena->allocated_;
  return arena->block_ + start;
}

void NodeArena::release(void* node) noexcept {
  auto address = reinterpret_cast<std::uintptr_t>(node) & ~(std::uintptr_t{kBlockSize} - 1);
  drop(reinterpret_cast<BlockHeader*>(address), 1);
}

std::size_t NodeArena::live_blocks() {
  return blocks_in_use.load(std::memory_order_relaxed);
}

void NodeArena::retire() noexcept {
  if (block_ != nullptr) {
    drop(reinterpret_cast<BlockHeader*>(block_), kOpen - allocated_);
    block_ = nullptr;
  }
  used_ = 0;
  allocated_ = 0;
}

}  // namespace quarn
