// Ring of pen packets between the reader thread and the caller's packet
// getter. One slot always stays free, so at most Slots - 1 packets are
// queued; a full ring drops its oldest packet so that a slow caller never
// stalls the pad.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zqkvo {

template <typename Packet, std::size_t Slots = 128>
class PacketRing {
 public:
  static constexpr std::size_t kCapacity = Slots - 1;

  // Queues one packet (`WriteData`), then wakes a waiting reader. The wake is
  // given under the wait mutex so that a reader that has just found the ring
  // empty cannot miss it.
  void push(const Packet& p) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      data_[end_] = p;
      end_ = (end_ + 1) % Slots;
      if (end_ == start_) start_ = (start_ + 1) % Slots;
    }
    std::lock_guard<std::mutex> lk(readMutex_);
    readCond_.notify_all();
  }

  // Takes up to `n` packets, oldest first (`ReadBlockData`); returns how many.
  std::size_t take(Packet* out, std::size_t n) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::size_t got = 0;
    while (got < n && start_ != end_) {
      out[got++] = data_[start_];
      start_ = (start_ + 1) % Slots;
    }
    if (start_ == end_) start_ = end_ = 0;
    return got;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return (end_ + Slots - start_) % Slots;
  }

  void clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    start_ = end_ = 0;
  }

  // Waits until a packet is queued, the ring is closed or `timeoutMs` have
  // passed; true when something is queued. A steady clock is used so that a
  // change of the wall clock cannot stretch or cut the wait.
  bool waitForData(int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lk(readMutex_);
    readCond_.wait_until(lk, deadline, [this] { return closed_ || size() != 0; });
    return size() != 0;
  }

  // The signing ended (closed or the pad went away): every wait, running or
  // to come, returns at once until `reopen`, so a caller's reader thread can
  // be stopped without waiting out its timeout.
  void close() {
    std::lock_guard<std::mutex> lk(readMutex_);
    closed_ = true;
    readCond_.notify_all();
  }
  void reopen() {
    std::lock_guard<std::mutex> lk(readMutex_);
    closed_ = false;
  }

 private:
  mutable std::mutex mutex_;
  Packet data_[Slots]{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;

  std::mutex readMutex_;
  std::condition_variable readCond_;
  bool closed_ = false;  // guarded by readMutex_
};

}  // namespace zqkvo
