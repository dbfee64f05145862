// Helpers shared by the SDK's device tests: the fixed log file and the
// simulator's transcript.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devsim.h"
#include "fixedenv.h"

namespace sdktest {

inline constexpr const char* kLog = "/tmp/zqkvoso.log";
inline constexpr std::size_t kStampLength = 18;  // "YYYYMMDD-HH:MM:SS "

// Starts the case with no log; a log path taken by something else fails it.
inline void removeLog() {
  const std::string why = fixedenv::claimFile(kLog);
  if (!why.empty()) ADD_FAILURE() << why;
}

// The log's lines without their stamps. A message ending in a line feed
// leaves an empty line behind it.
inline std::vector<std::string> logMessages() {
  std::ifstream f(kLog);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line))
    out.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  return out;
}

inline int countLog(const std::string& message) {
  int n = 0;
  for (const std::string& m : logMessages()) n += m == message;
  return n;
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& s, std::size_t padTo = 0) {
  Bytes out;
  std::istringstream in(s);
  std::string b;
  while (in >> b) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}

struct Sent {
  int kind;  // devsim_kind
  int reportId;
  Bytes bytes;
  int result = 0;  // not compared
  bool operator==(const Sent& o) const {
    return kind == o.kind && reportId == o.reportId && bytes == o.bytes;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
  os << "kind " << s.kind << " id " << s.reportId << " [";
  for (std::uint8_t b : s.bytes) {
    char t[4];
    std::snprintf(t, sizeof t, "%02X ", b);
    os << t;
  }
  return os << "]";
}

// Every report sent to a device since the transcript was cleared.
inline std::vector<Sent> sentReports() {
  std::vector<Sent> out;
  for (std::size_t i = 0; i < devsim_transcript_count(); ++i) {
    devsim_transfer t{};
    if (devsim_transcript_get(i, &t) != 0) continue;
    if (t.kind != DEVSIM_T_FEATURE_SET && t.kind != DEVSIM_T_OUTPUT_SET &&
        t.kind != DEVSIM_T_INTR_OUT)
      continue;
    out.push_back({t.kind, t.report_id,
                   Bytes(t.data, t.data + std::min<std::size_t>(t.len, sizeof t.data)), t.result});
  }
  return out;
}

}  // namespace sdktest
