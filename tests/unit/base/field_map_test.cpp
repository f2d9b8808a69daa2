#include "base/field_map.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

// Field lines in arrival order, as a parser hands them over.
std::vector<Field> linesOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<Field> out;
  for (const auto& [name, value] : lines) out.push_back({name, {value}});
  return out;
}

std::vector<std::string> namesOf(const FieldMap& m) {
  std::vector<std::string> out;
  for (const Field& f : m) out.push_back(f.name);
  return out;
}

// Both sorting paths (a usual head, and one of many lines) must sort names
// by bytes and keep every name's values in arrival order.
TEST(FieldMap, LinesAreSortedAndEachNameKeepsItsValuesInOrder) {
  for (int filler : {0, 40}) {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"X-B", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"X-A", "only"}, {"Accept", "b"}, {"X-B", "3"}};
    for (int i = 0; i < filler; ++i) lines.emplace_back(fmt::format("F{:02}", (i * 7) % filler), "v");
    lines.emplace_back("Accept", "c");
    FieldMap m = FieldMap::fromLines(linesOf(lines));
    SCOPED_TRACE(filler);
    ASSERT_EQ(m.size(), 3u + static_cast<std::size_t>(filler));
    EXPECT_EQ(m.at("Accept"), (FieldValues{"a", "b", "c"}));
    EXPECT_EQ(m.at("X-B"), (FieldValues{"1", "2", "3"}));
    EXPECT_EQ(m.at("X-A"), (FieldValues{"only"}));
    std::vector<std::string> names = namesOf(m);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  }
}

TEST(FieldMap, LookupInsertEraseAndAssign) {
  FieldMap m{{"B", {"1"}}, {"A", {}}, {"B", {"ignored"}}};
  EXPECT_EQ(namesOf(m), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(m.at("B"), (FieldValues{"1"}));
  EXPECT_FALSE(m.contains("b"));  // names are compared as bytes
  EXPECT_THROW((void)m.at("C"), std::out_of_range);

  m["C"].push_back("x");
  m["A"].push_back("y");
  EXPECT_EQ(namesOf(m), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(m.at("A"), (FieldValues{"y"}));
  m.erase("B");
  m.erase("Z");
  EXPECT_EQ(namesOf(m), (std::vector<std::string>{"A", "C"}));

  // A value list moved out of a field leaves an empty one behind, whatever
  // it held (inline or in its vector).
  for (FieldValues held : {FieldValues{"one"}, FieldValues{"a", "b", "c"}}) {
    FieldValues kept = held;
    FieldValues taken = std::move(held);
    EXPECT_EQ(taken, kept);
    EXPECT_TRUE(held.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::distance(held.begin(), held.end()), 0);
  }

  // assign: names of the other map take its values; the rest stay.
  m.assign(FieldMap{{"0", {"first"}}, {"C", {"new", "newer"}}, {"D", {"d"}}});
  EXPECT_EQ(m, (FieldMap{{"0", {"first"}}, {"A", {"y"}}, {"C", {"new", "newer"}}, {"D", {"d"}}}));
}

}  // namespace
}  // namespace quorvane::base
