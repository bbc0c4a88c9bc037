// Boxes whose nodes sit in a NodeArena: every node is destroyed exactly once, whenever and
// wherever its box goes, and a block goes back to the heap exactly when it is retired and empty.
#include "support/node_arena.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/box.h"

namespace quarn {
namespace {

// Counts live instances (from any thread, hence atomic); its text is long enough to live on the
// heap, so a node freed too early or twice shows up under the sanitizers.
struct Tracked {
  static inline std::atomic<int> live = 0;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& other) : text(other.text) { ++live; }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};

std::string label(int i) {
  return "node number " + std::to_string(i) + " of a tree long enough for many blocks";
}

TEST(NodeArena, NodesOutliveTheScopeAndFreeTheirBlocksWhenTheLastGoes) {
  const std::size_t blocks_before = NodeArena::live_blocks();
  std::vector<Box<Tracked>> kept;
  {
    NodeArena::Scope scope;
    std::vector<Box<Tracked>> dropped;
    for (int i = 0; i < 20000; ++i) {
      (i % 2 == 0 ? kept : dropped).push_back(Box<Tracked>(Tracked(label(i))));
    }
    EXPECT_GT(NodeArena::live_blocks(), blocks_before + 1);
  }  // half the nodes go with `dropped`, still inside the scope; the scope then closes
  EXPECT_EQ(Tracked::live, 10000);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i]->text, label(static_cast<int>(2 * i)));
  }
  // One survivor keeps its own block alive, and only that one.
  Box<Tracked> survivor = std::move(kept[kept.size() / 2]);
  kept.clear();
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(NodeArena::live_blocks(), blocks_before + 1);
  EXPECT_EQ(survivor->text, label(10000));
  survivor = Box<Tracked>(Tracked("replaced outside any scope"));
  EXPECT_EQ(NodeArena::live_blocks(), blocks_before);
  EXPECT_EQ(Tracked::live, 1);
}

TEST(NodeArena, CopiesMovesAndOptionalBoxesKeepValueSemantics) {
  const std::size_t blocks_before = NodeArena::live_blocks();
  std::optional<Box<Tracked>> copy;
  OptionalBox<Tracked> maybe;
  {
    NodeArena::Scope scope;
    Box<Tracked> original(Tracked(label(1)));
    OptionalBox<Tracked> present(Tracked(label(2)));
    {
      NodeArena::Scope inner;  // a nested scope takes over and hands back on closing
      Box<Tracked> nested(Tracked(label(3)));
      copy.emplace(nested);
    }
    maybe = present;
    present = std::nullopt;
    EXPECT_FALSE(present.has_value());
    original = Box<Tracked>(Tracked(label(4)));  // the replaced node is destroyed in place
    EXPECT_EQ(original->text, label(4));
    EXPECT_EQ(Tracked::live, 3);
  }
  ASSERT_TRUE(maybe.has_value());
  EXPECT_EQ(maybe->text, label(2));
  EXPECT_EQ((*copy)->text, label(3));
  Box<Tracked> moved = std::move(*copy);
  copy.reset();
  EXPECT_EQ(moved->text, label(3));
  maybe.reset();
  EXPECT_EQ(Tracked::live, 1);
  moved = Box<Tracked>(Tracked("heap"));
  EXPECT_EQ(NodeArena::live_blocks(), blocks_before);
}

TEST(NodeArena, NodesMayBeDestroyedOnAnotherThread) {
  const std::size_t blocks_before = NodeArena::live_blocks();
  std::vector<Box<Tracked>> left;
  std::vector<Box<Tracked>> right;
  {
    NodeArena::Scope scope;
    for (int i = 0; i < 5000; ++i) {
      (i % 2 == 0 ? left : right).push_back(Box<Tracked>(Tracked(label(i))));
    }
  }
  std::thread other([&] { right.clear(); });
  left.clear();
  other.join();
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(NodeArena::live_blocks(), blocks_before);
}

}  // namespace
}  // namespace quarn
