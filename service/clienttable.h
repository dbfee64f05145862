// The client table's rules, apart from any socket: what a reply target is,
// when the table has room, which entry of a full table gives way to a
// newcomer, and what becomes of an entry given up while it is still busy.
// Plain functions over a list of entries; the server thread
// (httpservice.cpp) keeps the table and applies them.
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

// Places in the table: a newcomer finds room while fewer entries hold one.
constexpr int kPlaces = 20;

struct Entry {
  int kind = 0;
  long id = 0;
  std::string callback;
  // Stamp of the entry's last traffic either way; larger is more recent.
  std::uint64_t lastActive = 0;
  // Origin of its last request (of its handshake, before any).
  std::string origin;
  // Its place went to a newcomer. It holds no place any more, but stays in
  // the table, the same to the dispatcher, for as long as givenUpFate says.
  bool givenUp = false;
};

// Whether connection `id` has a request among the reply targets.
bool isReplyTargetConnection(std::span<const ReplyTarget> targets, long id);

// Whether a newcomer finds a place without anyone giving theirs up.
bool hasRoom(std::span<const Entry> entries);

// Index of the entry that gives way to a newcomer when the table is full,
// -1 when every entry that holds a place is a reply target's. The room
// comes from the origin that holds the most places that are no reply
// target's, so that no page can keep the others out by opening
// connections; among its entries, from the one idle longest.
int entryToGiveUp(std::span<const Entry> entries, std::span<const ReplyTarget> targets);

// What becomes of an entry given up to make room.
enum class GivenUp {
  // A request of it is with the dispatcher: it stays what it was there
  // (kind, live) until that request is done, so that what the request
  // makes of it is not undone.
  Waits,
  // A reply target: the window may still answer it, so it keeps its entry,
  // beyond the places. There are never more such entries than targets.
  Stays,
  // Nothing holds it: its connection ends once its answers are written.
  Goes,
};
GivenUp givenUpFate(std::span<const ReplyTarget> targets, long id, bool requestWithDispatcher);

}  // namespace clienttable

#endif
