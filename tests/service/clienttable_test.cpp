// Which entry of a full client table gives way to a newcomer, from tables of
// entries and reply targets; no socket involved.
#include "clienttable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct GiveUpCase {
  const char* name;
  // One origin per entry; entry i has id i + 1 and was last active at the
  // stamp given (larger is more recent).
  std::vector<std::string> origins;
  std::vector<std::uint64_t> lastActive;
  std::vector<long> targetIds;
  // Id of the entry that gives way, -1 for none.
  long expected;
};

std::vector<clienttable::Entry> entriesOf(const GiveUpCase& c) {
  std::vector<clienttable::Entry> entries;
  for (std::size_t i = 0; i < c.origins.size(); ++i)
    entries.push_back({2, long(i + 1), {}, c.lastActive[i], c.origins[i]});
  return entries;
}

std::vector<std::string> repeat(const std::string& origin, int n) {
  return std::vector<std::string>(std::size_t(n), origin);
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint64_t> stamps(std::initializer_list<std::uint64_t> s) { return s; }

std::vector<std::uint64_t> rising(std::size_t n, std::uint64_t from = 1) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

TEST(ClientTable, TheIdlestEntryOfTheMostNumerousOriginGivesWay) {
  const GiveUpCase cases[] = {
      {"one origin: the idlest", repeat("a", 4), stamps({7, 3, 9, 5}), {}, 2},
      {"the most numerous origin, though another is idler",
       {"a", "b", "b", "a", "b"},
       stamps({1, 6, 4, 2, 8}),
       {},
       3},
      {"a reply target never gives way, even the idlest",
       repeat("a", 3),
       stamps({1, 2, 3}),
       {1},
       2},
      {"every entry a reply target: none", repeat("a", 2), stamps({1, 2}), {1, 2}, -1},
      {"an empty table: none", {}, {}, {}, -1},
      {"a tie of origins: the idlest of both", {"a", "b", "a", "b"}, stamps({5, 2, 6, 9}), {}, 2},
      // Reply targets do not count for their origin: X holds ten entries, two
      // of them owed a reply, so it counts eight against Y's nine.
      {"origins are counted over entries that are no reply target",
       join(repeat("x", 10), repeat("y", 9)),
       rising(19),
       {1, 2},
       11},
  };
  for (const GiveUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReplyTarget> targets;
    for (long id : c.targetIds) targets.push_back({id, 1});
    const auto entries = entriesOf(c);
    const int i = clienttable::entryToGiveUp(entries, targets);
    EXPECT_EQ(i < 0 ? -1 : entries[std::size_t(i)].id, c.expected);
  }
}

}  // namespace
