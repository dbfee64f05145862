// Shared fixture of the SDK tests: a fresh simulated bus, a fresh log, and
// helpers to read what the SDK sent and queued.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "fixedenv.h"
#include "zqkvo.h"

namespace padctl {

inline constexpr const char* kLog = "/tmp/zqkvoso.log";

inline std::string hex(const std::uint8_t* d, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", d[i]);
    s += b;
  }
  return s;
}

// Every report the SDK sent to a pad, as hex, in order.
inline std::vector<std::string> sentReports() {
  std::vector<std::string> out;
  devsim_transfer t;
  for (std::size_t i = 0; i < devsim_transcript_count(); ++i) {
    if (devsim_transcript_get(i, &t) != 0) continue;
    if (t.kind == DEVSIM_T_FEATURE_SET || t.kind == DEVSIM_T_OUTPUT_SET ||
        t.kind == DEVSIM_T_INTR_OUT)
      out.push_back(hex(t.data, t.len < sizeof t.data ? t.len : sizeof t.data));
  }
  return out;
}

inline std::size_t hidTraffic() {
  std::size_t n = 0;
  devsim_transfer t;
  for (std::size_t i = 0; i < devsim_transcript_count(); ++i)
    if (devsim_transcript_get(i, &t) == 0 && t.kind != DEVSIM_T_UNRECOGNISED) ++n;
  return n;
}

inline std::string readLog() {
  std::ifstream f(kLog);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline int openHandles() {
  devsim_counters c{};
  devsim_get_counters(&c);
  return c.open_handles;
}

// Drains packets until `want` arrived or `ms` passed.
inline std::vector<tagZQPACKET> drain(std::size_t want, int ms = 3000) {
  std::vector<tagZQPACKET> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  tagZQPACKET buf[200];
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    const int n = ZQPacketGet(200, buf, 50);
    for (int i = 0; i < n; ++i) got.push_back(buf[i]);
  }
  return got;
}

// Waits until the SDK's log holds `text` (the reader's own lines mark its
// state changes); false when `ms` passed without it.
inline bool waitForLog(const std::string& text, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (readLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the SDK has read `n` reports from the pads since the transcript
// was cleared. The reader hands each report on before it reads the next one,
// so once a report that gives no packet has been read, every packet of the
// reports before it is in the queue.
inline bool waitReportsRead(std::size_t n, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::size_t reads = 0;
    devsim_transfer t;
    for (std::size_t i = 0; i < devsim_transcript_count(); ++i)
      if (devsim_transcript_get(i, &t) == 0 && t.kind == DEVSIM_T_HID_READ && t.result > 0) ++reads;
    if (reads >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A pen line in raw pad units that lies inside every model's signing area.
inline std::vector<devsim_point> penLine(int points) {
  std::vector<devsim_point> line;
  for (int i = 0; i < points; ++i) line.push_back({2000 + 2 * i, 3000, 500});
  return line;
}

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQClose();  // nothing of an earlier case survives
    devsim_reset();
    ASSERT_FIXED_FILE(kLog);
  }
  void TearDown() override {
    ZQClose();
    devsim_reset();
  }
};

}  // namespace padctl
