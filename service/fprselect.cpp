// Frame selection of the capture thread (see fprselect.h).
#include "fprselect.h"

namespace inkserve {

// Turns each capture outcome into the loop's next step. Frames scoring 61 or more and unrated ones
// share one counter. A failure at exactly 30000 ms still gives Next.
FrameSelector::Step FrameSelector::captureFailed(int64_t nowMs) const {
  return nowMs - start_ > kTimeLimitMs ? Step::GiveUp : Step::Next;
}

FrameSelector::Step FrameSelector::rated(int score) {
  if (score < kMinScore) return Step::Next;
  if (counted_ >= kFramesWanted) return Step::Finish;
  ++counted_;
  // A tie keeps the earlier frame.
  if (score > best_) {
    best_ = score;
    return Step::Keep;
  }
  return Step::Next;
}

FrameSelector::Step FrameSelector::unrated() {
  // Counts 0 and 1 go on; at 2 this is the third frame.
  if (counted_ < kFramesWanted - 1) {
    ++counted_;
    return Step::Next;
  }
  return Step::Finish;
}

}  // namespace inkserve
