// Deterministic synthetic fingerprint frames, shared by the fingerprint
// models, the tests and the benchmarks. Same parameters, same bytes, on any
// machine: the generator is our own seeded LCG plus Box-Muller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

enum class FingerPattern { Whorl, Stripes, Loop };

struct FingerParams {
  int width = 256, height = 360;
  // Ellipse of the finger; negative values take the defaults: the frame's
  // centre and semi-axes of 0.38 W x 0.42 H.
  double cx = -1, cy = -1, ax = -1, ay = -1;
  FingerPattern pattern = FingerPattern::Whorl;
  double period = 9;      // ridge period in pixels
  double amplitude = 90;  // ridge contrast around the mean
  double mean = 128;
  double noise = 6;  // Gaussian noise sigma inside the finger
  std::uint32_t seed = 1;
  // Every stripe_every-th column (or row) inside the finger gets stripe_add.
  int stripe_every = 0;
  int stripe_add = 0;
  bool stripe_rows = false;
};

// width x height bytes, top row first; background 255, values clamped to 0..255.
std::vector<std::uint8_t> synthFinger(const FingerParams& p);

// The raw image whose pixel (x, y) is (7x + 13y) mod 256.
std::vector<std::uint8_t> codedFrame(int width, int height);

// One frame of a model's queue, as `fpr-frame` gives it.
struct FrameSpec {
  enum Kind { Finger, Level, Coded, File, None } kind = Finger;
  FingerParams finger;  // width/height 0: the device's frame size
  int level = 255;
  std::string path;
};

// Parses the words after `fpr-frame <dev>`: `finger <key=value...>`, `white`,
// `black`, `level=<v>`, `coded`, `file=<path>` or `none`. False on a bad word.
bool parseFrameSpec(const std::vector<std::string>& words, std::size_t from, FrameSpec& out);

// The frame for a w x h sensor. `None` gives an empty vector; a file shorter
// than w x h is padded with 255.
std::vector<std::uint8_t> renderFrame(const FrameSpec& s, int w, int h);

}  // namespace devsim
