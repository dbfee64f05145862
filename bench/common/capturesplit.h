// Splits the time of fingerprint captures through the in-process device
// simulator into the simulator's share (its `model_ns` counter: the time
// spent inside the stand-ins' transfer calls) and the rest, the capturing
// library's own, and counts the bytes each capture moved over the simulated
// bus. Shared by the scanner and capture library benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <devsim.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "percentile.h"

namespace capturesplit {

// A frame written once to a private file, for `fpr-frame <dev> file=<path>`:
// the simulator then reads the file for each capture (that time is inside
// `model_ns`) instead of drawing a finger.
class FrameFile {
 public:
  explicit FrameFile(const std::vector<std::uint8_t>& frame) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/benchframe.XXXXXX";
    const int fd = mkstemp(name.data());  // a new file of ours, mode 0600
    if (fd < 0) return;
    const std::uint8_t* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    close(fd);
    path_ = name;
    if (left > 0)
      unlink(path_.c_str());
    else
      ok_ = true;
  }
  ~FrameFile() {
    if (ok_) unlink(path_.c_str());
  }
  FrameFile(const FrameFile&) = delete;
  FrameFile& operator=(const FrameFile&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Queues `frame` on simulated device `dev` for its captures; false when the
// file could not be written or the simulator did not take it.
inline bool queueFrameFile(int dev, const FrameFile& frame) {
  if (!frame.ok()) return false;
  std::string queue = "fpr-frame ";
  queue += std::to_string(dev);
  queue += " file=";
  queue += frame.path();
  char* r = devsim_command(queue.c_str());
  const bool queued = r && std::string(r) == "ok";
  devsim_free(r);
  return queued;
}

inline std::uint64_t modelNs() {
  devsim_counters c{};
  devsim_get_counters(&c);
  return c.model_ns;
}

// Bytes of every transfer recorded since the transcript was last cleared
// (control transfers with their 8-byte setup packet).
inline std::uint64_t transcriptBytes() {
  std::uint64_t bytes = 0;
  devsim_transfer t;
  for (std::size_t i = 0, n = devsim_transcript_count(); i < n; ++i)
    if (devsim_transcript_get(i, &t) == 0) bytes += t.len;
  return bytes;
}

// Per capture: the whole time, the simulator's, and the difference.
class Split {
 public:
  // Brackets one capture; call start() just before it and stop() just
  // after, outside any paused region.
  void start() {
    model0_ = modelNs();
    t0_ = Clock::now();
  }
  void stop() {
    const auto t1 = Clock::now();
    const double whole = std::chrono::duration<double, std::milli>(t1 - t0_).count();
    const double model = static_cast<double>(modelNs() - model0_) / 1e6;
    whole_.push_back(whole);
    model_.push_back(model);
    own_.push_back(whole - model);
  }
  // The bytes the capture moved; call while the timing is paused, then
  // clear the transcript (it would grow without bound).
  void countBytes() { bytes_.push_back(static_cast<double>(transcriptBytes())); }

  void report(benchmark::State& state) {
    if (whole_.empty()) return;
    state.counters["captures"] = static_cast<double>(whole_.size());
    state.counters["whole_p50_ms"] = percentile(whole_, 0.50);
    state.counters["whole_p99_ms"] = percentile(whole_, 0.99);
    state.counters["devsim_p50_ms"] = percentile(model_, 0.50);
    state.counters["own_p50_ms"] = percentile(own_, 0.50);
    state.counters["own_p99_ms"] = percentile(own_, 0.99);
    if (!bytes_.empty()) state.counters["bytes_per_capture"] = percentile(bytes_, 0.50);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t model0_ = 0;
  Clock::time_point t0_;
  std::vector<double> whole_, model_, own_, bytes_;
};

}  // namespace capturesplit
