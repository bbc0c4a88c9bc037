// SmallVector: the same contents as a std::vector through every way of filling, copying and
// moving it, on both sides of the switch from inline storage to the heap.
#include "support/small_vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {
namespace {

using Small = SmallVector<std::size_t, 3>;

std::vector<std::size_t> items(const Small& small) {
  return {small.begin(), small.end()};
}

std::vector<std::size_t> count_up(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(i * 7 + 1);
  }
  return out;
}

TEST(SmallVector, KeepsItsElementsInlineAndOnTheHeap) {
  for (std::size_t n : {0, 1, 3, 4, 9, 100}) {
    const std::vector<std::size_t> expected = count_up(n);
    Small pushed;
    for (std::size_t item : expected) {
      pushed.push_back(item);
    }
    Small assigned;
    assigned.push_back(99);
    assigned.assign(expected.begin(), expected.end());
    Small copied(pushed);
    Small copy_assigned{5, 6, 7, 8, 9};
    copy_assigned = pushed;
    Small moved_from(pushed);
    Small moved(std::move(moved_from));
    Small move_assigned{1, 2, 3, 4, 5, 6};
    Small source(pushed);
    move_assigned = std::move(source);
    for (const Small* small :
         {&pushed, &assigned, &copied, &copy_assigned, &moved, &move_assigned}) {
      EXPECT_EQ(items(*small), expected) << n;
      EXPECT_EQ(small->size(), n);
    }
    // Storage comes from the heap only past the inline elements (an assigned-to vector keeps
    // what it had, as std::vector does).
    for (const Small* small : {&pushed, &copied, &moved}) {
      EXPECT_EQ(small->capacity() > 3, n > 3) << n;
    }
    EXPECT_TRUE(moved_from.empty());
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(pushed, copied);
    if (n > 0) {
      EXPECT_EQ(pushed.front(), expected.front());
      EXPECT_EQ(pushed.back(), expected.back());
      EXPECT_EQ(pushed[n - 1], expected[n - 1]);
    }
    // A moved-from vector is usable again, and clearing keeps the storage.
    moved_from.push_back(42);
    EXPECT_EQ(items(moved_from), std::vector<std::size_t>{42});
    const std::size_t capacity = pushed.capacity();
    pushed.clear();
    EXPECT_TRUE(pushed.empty());
    EXPECT_EQ(pushed.capacity(), capacity);
  }
}

TEST(SmallVector, PushesItsOwnElementWhileGrowing) {
  Small small{10, 20, 30};
  small.push_back(small[0]);  // the element's storage moves to the heap on the way
  small.push_back(small.back());
  EXPECT_EQ(items(small), (std::vector<std::size_t>{10, 20, 30, 10, 10}));
}

TEST(SmallVector, HoldsViewsAndReadsAsASpan) {
  SmallVector<std::string_view, 2> names{"a", "bb", "ccc"};
  std::span<const std::string_view> span = names;
  ASSERT_EQ(span.size(), 3U);
  EXPECT_EQ(span[2], "ccc");
  names = {"x"};
  EXPECT_EQ(names.size(), 1U);
  EXPECT_EQ(names.front(), "x");
}

}  // namespace
}  // namespace quarn
