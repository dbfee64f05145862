// Where a log starts over: a log larger than 4194304 bytes is emptied before
// the next entry and removed by a reset; one of exactly that size is appended
// to. The service's log and the pad SDK's log follow the same rule; each
// writer runs the cases on its own log.
#pragma once

#include <sys/types.h>

struct LogLimitCase {
  off_t size;
  bool startsOver;
};

inline constexpr LogLimitCase kLogLimitCases[] = {{4194304, false}, {4194305, true}};
