// Which captured frame becomes the fingerprint: a state machine fed with
// the capture thread's results and the time, with no reader or clock of its
// own, so that every path of the loop is checked from a table.
//
// A frame is kept only when it scores above 60; the best of the first three
// such frames is the result, and a fourth one ends the loop unused. A frame
// the quality function could not rate counts on the capture library without
// being kept, so without a quality function the third frame ends the loop and
// is the result. The 30-second limit is looked at only after a failed call.
#ifndef INKSERVE_FPRSELECT_H
#define INKSERVE_FPRSELECT_H

#include <cstdint>

namespace inkserve {

class FrameSelector {
 public:
  enum class Step {
    Next,    // capture the next frame
    Keep,    // store this frame as the best so far, then capture the next
    Finish,  // the result is ready: the kept frame, or the last one (useLastFrame)
    GiveUp,  // the time is up: leave without an image
  };

  static constexpr int kMinScore = 61;
  static constexpr int kFramesWanted = 3;
  static constexpr int64_t kTimeLimitMs = 30000;

  explicit FrameSelector(int64_t startMs) : start_(startMs) {}

  // A capture or transfer call failed (on the scanner also a failed quality
  // call) at time nowMs.
  Step captureFailed(int64_t nowMs) const;
  // A frame arrived and was rated with score.
  Step rated(int score);
  // A frame arrived that could not be rated (capture library only).
  Step unrated();

  // At Finish: no rated frame was kept, so the last frame captured is the result.
  bool useLastFrame() const { return best_ == 0; }
  int bestScore() const { return best_; }
  int counted() const { return counted_; }

 private:
  int64_t start_;
  int counted_ = 0;
  int best_ = 0;
};

}  // namespace inkserve

#endif
