// Bulk storage for tree nodes. While a NodeArena::Scope is open on a thread, every Box and
// OptionalBox made on that thread places its node in the arena's current block instead of
// allocating it alone: one pointer bump instead of a malloc, nodes built one after another lie
// next to each other, and the blocks go back to the heap whole instead of node by node.
//
// The lifetime of a node does not change: it lives exactly as long as its box, and may be
// moved, copied (the copy is made where the copying thread allocates) or destroyed on any
// thread, before or after the scope ends. A block counts the nodes destroyed in it and is
// freed when the last of them goes and the arena has moved past it, so a subtree that outlives
// the rest of its tree keeps only its own blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

class NodeArena {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{64} * 1024;  // also the blocks' alignment
  static constexpr std::size_t kMaxNodeSize = 2048;                  // larger nodes use the heap

  // Opens an arena on the current thread for its lifetime. Scopes nest: the innermost one is
  // used, and each retires its own last block when it closes.
  class Scope {
   public:
    Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    NodeArena* arena_;
    NodeArena* outer_;
  };

  // Storage for a node of `size` bytes aligned to `align` in the thread's open arena, or null
  // when no arena is open or the node does not fit in one (the caller then uses the heap).
  static void* allocate(std::size_t size, std::size_t align);
  // Gives back the storage of one node placed by allocate(), after its destructor ran.
  static void release(void* node) noexcept;
  // Blocks allocated and not yet freed, across all threads.
  static std::size_t live_blocks();

 private:
  NodeArena() = default;
  void retire() noexcept;

  char* block_ = nullptr;
  std::size_t used_ = 0;         // bytes of `block_` handed out, its header included
  std::uint64_t allocated_ = 0;  // nodes placed in `block_`
};

}  // namespace quarn
