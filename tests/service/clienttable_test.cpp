// The client table's rules from tables of entries and reply targets, no
// socket involved: when a newcomer finds room, which entry of a full table
// gives way to it, and what becomes of an entry given up.
#include "clienttable.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Entries whose places went to newcomers before.
  std::vector<long> givenUpIds;
  // Id of the entry that gives way, -1 for none.
  long expected;
};

bool contains(const std::vector<long>& ids, long id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<clienttable::Entry> entriesOf(const GiveUpCase& c) {
  std::vector<clienttable::Entry> entries;
  for (std::size_t i = 0; i < c.origins.size(); ++i) {
    const long id = long(i + 1);
    entries.push_back({2, id, {}, c.lastActive[i], c.origins[i], contains(c.givenUpIds, id)});
  }
  return entries;
}

std::vector<ReplyTarget> targetsOf(const std::vector<long>& ids) {
  std::vector<ReplyTarget> targets;
  for (long id : ids) targets.push_back({id, std::uint64_t(id) * 10});
  return targets;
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
      {"one origin: the idlest", repeat("a", 4), stamps({7, 3, 9, 5}), {}, {}, 2},
      {"the most numerous origin, though another is idler",
       {"a", "b", "b", "a", "b"},
       stamps({1, 6, 4, 2, 8}),
       {},
       {},
       3},
      {"a reply target never gives way, even the idlest",
       repeat("a", 3),
       stamps({1, 2, 3}),
       {1},
       {},
       2},
      {"every entry a reply target: none", repeat("a", 2), stamps({1, 2}), {1, 2}, {}, -1},
      {"an empty table: none", {}, {}, {}, {}, -1},
      {"a tie of origins: the idlest of both",
       {"a", "b", "a", "b"},
       stamps({5, 2, 6, 9}),
       {},
       {},
       2},
      // Reply targets do not count for their origin: X holds ten entries, two
      // of them owed a reply, so it counts eight against Y's nine.
      {"origins are counted over entries that are no reply target",
       join(repeat("x", 10), repeat("y", 9)),
       rising(19),
       {1, 2},
       {},
       11},
      // An entry given up already holds no place: it is not given up again,
      // however idle, and does not count for its origin.
      {"a given-up entry never gives way again, even the idlest",
       repeat("a", 3),
       stamps({1, 2, 3}),
       {},
       {1},
       2},
      {"origins are counted over entries that hold a place",
       join(repeat("x", 10), repeat("y", 9)),
       rising(19),
       {},
       {1, 2},
       11},
      {"every entry given up or a reply target: none",
       repeat("a", 3),
       stamps({1, 2, 3}),
       {2},
       {1, 3},
       -1},
  };
  for (const GiveUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto targets = targetsOf(c.targetIds);
    const auto entries = entriesOf(c);
    const int i = clienttable::entryToGiveUp(entries, targets);
    EXPECT_EQ(i < 0 ? -1 : entries[std::size_t(i)].id, c.expected);
  }
}

// Twenty places: entries given up to make room hold none of them, so a
// table that keeps some beyond its places still has room once one of the
// twenty goes.
TEST(ClientTable, ANewcomerFindsRoomWhileFewerThanTwentyHoldAPlace) {
  const struct {
    const char* name;
    int holding;
    int givenUp;
    bool room;
  } cases[] = {
      {"empty", 0, 0, true},
      {"nineteen", 19, 0, true},
      {"twenty", 20, 0, false},
      {"twenty and three given up", 20, 3, false},
      {"nineteen and five given up", 19, 5, true},
      {"twenty-one", 21, 0, false},
  };
  ASSERT_EQ(clienttable::kPlaces, 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<clienttable::Entry> entries;
    for (int i = 0; i < c.holding + c.givenUp; ++i)
      entries.push_back({1, long(i + 1), {}, std::uint64_t(i), "a", i >= c.holding});
    EXPECT_EQ(clienttable::hasRoom(entries), c.room);
  }
}

// An entry given up while busy: it waits while a request of it is with the
// dispatcher, then stays only as a reply target's connection, whichever of
// its requests the target names.
TEST(ClientTable, AGivenUpEntryStaysOnlyWhileBusyOrAReplyTarget) {
  using clienttable::GivenUp;
  const long kId = 7;
  const struct {
    const char* name;
    std::vector<ReplyTarget> targets;
    bool withDispatcher;
    GivenUp expected;
  } cases[] = {
      {"with the dispatcher, no targets", {}, true, GivenUp::Waits},
      {"with the dispatcher, a target", {{kId, 3}}, true, GivenUp::Waits},
      {"done, its request a target", {{kId, 3}}, false, GivenUp::Stays},
      {"done, an earlier request a target", {{2, 1}, {kId, 1}}, false, GivenUp::Stays},
      {"done, among many targets", targetsOf({1, 2, 3, 4, 5, kId}), false, GivenUp::Stays},
      {"done, targets of others only", targetsOf({1, 2, 3}), false, GivenUp::Goes},
      {"done, no targets", {}, false, GivenUp::Goes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clienttable::givenUpFate(c.targets, kId, c.withDispatcher), c.expected);
  }
}

}  // namespace
