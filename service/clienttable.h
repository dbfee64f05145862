// The client table's rules, apart from any socket: what a reply target is,
// and which entry of a full table gives way to a newcomer. Plain functions
// over a list of entries; the server thread (httpservice.cpp) keeps the
// table and applies them.
#ifndef INKSERVE_CLIENTTABLE_H
#define INKSERVE_CLIENTTABLE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The request a reply answers: the connection it came on and the number the
// server gave it when it handed it on. Number 0 names no request.
struct ReplyTarget {
  long id = -1;
  std::uint64_t request = 0;
  bool operator==(const ReplyTarget& o) const { return id == o.id && request == o.request; }
  bool operator!=(const ReplyTarget& o) const { return !(*this == o); }
};

namespace clienttable {

struct Entry {
  int kind = 0;
  long id = 0;
  std::string callback;
  // Stamp of the entry's last traffic either way; larger is more recent.
  std::uint64_t lastActive = 0;
  // Origin of its last request (of its handshake, before any).
  std::string origin;
};

// Whether connection `id` has a request among the reply targets.
bool isReplyTargetConnection(std::span<const ReplyTarget> targets, long id);

// Index of the entry that gives way to a newcomer when the table is full,
// -1 when every entry is a reply target's. The room comes from the origin
// that holds the most entries that are no reply target's, so that no page
// can keep the others out by opening connections; among its entries, from
// the one idle longest.
int entryToGiveUp(std::span<const Entry> entries, std::span<const ReplyTarget> targets);

}  // namespace clienttable

#endif
