// The open-addressing name tables: growth, probing past colliding hashes, lookups by view.
#include "support/flat_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarn {
namespace {

// Every key lands on one probe path, and half of them hash to 0, the empty slot's mark.
struct CollidingHash {
  std::size_t operator()(std::string_view name) const { return name.size() % 2 == 0 ? 0 : 8; }
};

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("name_" + std::string(i % 7, 'x') + std::to_string(i));
  }
  return names;
}

// Each key keeps its own value through every growth of the table, with a good hash and with
// one that sends every key down the same probe path.
template <typename Map>
void check_map_growth() {
  std::vector<std::string> names = numbered(300);
  Map map;
  for (std::size_t count = 0; count < names.size(); ++count) {
    EXPECT_TRUE(map.insert_or_assign(names[count], count));
    EXPECT_LE(map.size(), map.capacity());
    if (count % 37 == 0 || count + 1 == names.size()) {
      for (std::size_t i = 0; i <= count; ++i) {
        const std::size_t* value = map.find(names[i]);
        ASSERT_NE(value, nullptr) << names[i] << " after " << count + 1 << " keys";
        EXPECT_EQ(*value, i);
      }
    }
    EXPECT_EQ(map.find("name_"), nullptr);
    EXPECT_FALSE(map.contains(""));
  }
  EXPECT_FALSE(map.insert_or_assign(names[5], 500));
  EXPECT_EQ(*map.find(names[5]), 500u);
  EXPECT_EQ(map.size(), names.size());
}

TEST(FlatHashMap, KeepsEveryValueThroughGrowth) {
  check_map_growth<FlatHashMap<std::string_view, std::size_t>>();
  check_map_growth<FlatHashMap<std::string, std::size_t>>();
  check_map_growth<FlatHashMap<std::string_view, std::size_t, CollidingHash>>();
  check_map_growth<FlatHashMap<std::string, std::size_t, CollidingHash>>();
}

TEST(FlatHashMap, AddsOnlyWhatIsAbsent) {
  FlatHashMap<std::string_view, int> map;
  EXPECT_EQ(map.find("a"), nullptr);  // an empty table has no slots to probe
  ++map["a"];
  ++map["a"];
  auto [kept, added] = map.try_emplace("a", 10);
  EXPECT_FALSE(added);
  EXPECT_EQ(*kept, 2);
  auto [fresh, added_b] = map.try_emplace("b", 10);
  EXPECT_TRUE(added_b);
  EXPECT_EQ(*fresh, 10);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_EQ(map["a"], 0);
}

// A std::string key is the table's own copy: it is found by a view, and still found after the
// string it was added from is changed or gone. Values move with the keys as the table grows.
TEST(FlatHashMap, OwnsStringKeysAddedFromViews) {
  FlatHashMap<std::string, std::vector<std::string>> map;
  {
    std::string source = "a key longer than any short-string buffer";
    map[std::string_view(source)].push_back("first");
    source.assign(source.size(), '?');
  }
  std::string moved = "moved key also longer than a short-string buffer";
  map.insert_or_assign(std::move(moved), {"second"});
  for (int i = 0; i < 100; ++i) {
    map[std::to_string(i)].push_back(std::to_string(i));
  }
  const auto* first = map.find("a key longer than any short-string buffer");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, std::vector<std::string>{"first"});
  ASSERT_NE(map.find("moved key also longer than a short-string buffer"), nullptr);
  EXPECT_EQ(map.find("moved key also longer than a short-string buffer")->front(), "second");
  EXPECT_EQ(*map.find("42"), std::vector<std::string>{"42"});
}

TEST(FlatHashSet, InsertsEachKeyOnceAndVisitsEveryKey) {
  FlatHashSet<std::string, CollidingHash> set;
  set.reserve(50);
  std::size_t reserved = set.capacity();
  EXPECT_GE(reserved, 50u);
  std::vector<std::string> names = numbered(50);
  for (const std::string& name : names) {
    EXPECT_TRUE(set.insert(std::string_view(name)));
    EXPECT_FALSE(set.insert(name));
  }
  EXPECT_EQ(set.capacity(), reserved);  // the reserved slots were enough
  std::vector<std::string> visited;
  set.for_each([&](std::string_view name) { visited.emplace_back(name); });
  std::sort(visited.begin(), visited.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(visited, names);
  EXPECT_TRUE(set.contains("name_xx2"));
  EXPECT_FALSE(set.contains("name_2"));
}

}  // namespace
}  // namespace quarn
