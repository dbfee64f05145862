// The client table's rules (see clienttable.h).
#include "clienttable.h"

#include <algorithm>
#include <map>

namespace clienttable {

bool isReplyTargetConnection(std::span<const ReplyTarget> targets, long id) {
  return std::any_of(targets.begin(), targets.end(),
                     [id](const ReplyTarget& t) { return t.id == id; });
}

bool hasRoom(std::span<const Entry> entries) {
  // Given-up entries are not counted, so the list may be longer than kPlaces and still have room.
  return std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.givenUp; }) <
         kPlaces;
}

int entryToGiveUp(std::span<const Entry> entries, std::span<const ReplyTarget> targets) {
  const auto mayGiveWay = [&](const Entry& e) {
    return !e.givenUp && !isReplyTargetConnection(targets, e.id);
  };
  std::map<std::string, int> perOrigin;
  for (const Entry& e : entries)
    if (mayGiveWay(e)) ++perOrigin[e.origin];
  int most = 0;
  for (const auto& [origin, n] : perOrigin) most = std::max(most, n);
  int chosen = -1;
  std::uint64_t oldest = UINT64_MAX;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // With stamps 5 and 9 from origin A and 1 from B, most is 2 and the entry stamped 5 goes,
    // though B's is older. Origins tied at most compete together by stamp; on equal stamps the
    // lower index wins.
    if (!mayGiveWay(e) || perOrigin[e.origin] != most || e.lastActive >= oldest) continue;
    oldest = e.lastActive;
    chosen = int(i);
  }
  return chosen;
}

GivenUp givenUpFate(std::span<const ReplyTarget> targets, long id, bool requestWithDispatcher) {
  // Tested first, so even a reply target waits while a request of it is with the dispatcher.
  if (requestWithDispatcher) return GivenUp::Waits;
  return isReplyTargetConnection(targets, id) ? GivenUp::Stays : GivenUp::Goes;
}

}  // namespace clienttable
