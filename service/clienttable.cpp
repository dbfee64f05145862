// The client table's rules (see clienttable.h).
#include "clienttable.h"

#include <algorithm>
#include <map>

namespace clienttable {

bool isReplyTargetConnection(std::span<const ReplyTarget> targets, long id) {
  return std::any_of(targets.begin(), targets.end(),
                     [id](const ReplyTarget& t) { return t.id == id; });
}

int entryToGiveUp(std::span<const Entry> entries, std::span<const ReplyTarget> targets) {
  std::map<std::string, int> perOrigin;
  for (const Entry& e : entries)
    if (!isReplyTargetConnection(targets, e.id)) ++perOrigin[e.origin];
  int most = 0;
  for (const auto& [origin, n] : perOrigin) most = std::max(most, n);
  int chosen = -1;
  std::uint64_t oldest = UINT64_MAX;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (isReplyTargetConnection(targets, e.id) || perOrigin[e.origin] != most ||
        e.lastActive >= oldest)
      continue;
    oldest = e.lastActive;
    chosen = int(i);
  }
  return chosen;
}

}  // namespace clienttable
