/*
 * Turns a list of words into a frame description, and a frame description into grey pixels.
 * parseFrameSpec fills a FrameSpec, and renderFrame picks by its kind between a flat fill, the
 * coded ramp, a raw file and synthFinger, whose image it then fits to the sensor. A finger is a
 * cosine wave over a per-pixel phase inside an ellipse, with optional noise and stripes. Each
 * synthFinger call seeds its own generator, so the noise follows from the seed and the row-by-row
 * order in which pixels draw it.
 */
#include "synthfinger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

namespace devsim {

namespace {

// The project's generator: state = state * 214013 + 2531011, 15 bits out.
struct Lcg {
  std::uint32_t state;
  int next() {
    state = state * 214013u + 2531011u;
    // Bits 16 to 30 are kept because the low bits of such a generator repeat after short periods.
    // From state 1 the new state is 2745024, which gives 41.
    return static_cast<int>((state >> 16) & 0x7FFF);
  }
  // Uniform in (0, 1), 30 bits.
  double uniform() {
    std::uint32_t v =
        (static_cast<std::uint32_t>(next()) << 15) | static_cast<std::uint32_t>(next());
    // The half step keeps the result off both ends: v = 0 gives 0.5 / 2^30, so the logarithm in
    // Gauss::next stays finite.
    return (static_cast<double>(v) + 0.5) / 1073741824.0;
  }
};

// Box-Muller: two normal deviates per pair of uniforms.
struct Gauss {
  Lcg lcg;
  bool have = false;
  double spare = 0;
  double next() {
    if (have) {
      have = false;
      return spare;
    }
    double u1 = lcg.uniform(), u2 = lcg.uniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    double a = 2.0 * std::numbers::pi * u2;
    spare = r * std::sin(a);
    have = true;
    return r * std::cos(a);
  }
};

// The number must fill the whole string: 12x leaves the x unread and fails, as do inf and nan. v
// may be overwritten even on false.
bool toDouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == 0 && std::isfinite(v);
}

}  // namespace

std::vector<std::uint8_t> synthFinger(const FingerParams& p) {
  int w = std::max(0, p.width), h = std::max(0, p.height);
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
  // A centre of 0 is taken as given, but a semi-axis of 0 falls back to the default because the
  // ellipse test divides by it.
  double cx = p.cx >= 0 ? p.cx : w / 2.0, cy = p.cy >= 0 ? p.cy : h / 2.0;
  double ax = p.ax > 0 ? p.ax : 0.38 * w, ay = p.ay > 0 ? p.ay : 0.42 * h;
  double period = p.period > 0 ? p.period : 9;
  Gauss g{Lcg{p.seed}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double dx = x - cx, dy = y - cy;
      // Pixels outside keep the background and draw no noise, so moving the ellipse also changes
      // which deviates the inside pixels get.
      if ((dx / ax) * (dx / ax) + (dy / ay) * (dy / ay) > 1.0) continue;
      double phase;
      switch (p.pattern) {
        case FingerPattern::Stripes:
          phase = x;
          break;
        case FingerPattern::Loop:
          // Arcs around the core above it, straight ridges below.
          phase = dy < 0 ? std::sqrt(dx * dx + dy * dy) : std::fabs(dx);
          break;
        default:
          phase = std::sqrt(dx * dx + dy * dy);
          break;
      }
      // Phase 0 is the darkest point: with the defaults 128 - 90 = 38, and half a period further
      // 128 + 90 = 218.
      double v = p.mean - p.amplitude * std::cos(2.0 * std::numbers::pi * phase / period);
      if (p.noise > 0) v += p.noise * g.next();
      if (p.stripe_every > 0 && (p.stripe_rows ? y : x) % p.stripe_every == 0) v += p.stripe_add;
      img[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return img;
}

std::vector<std::uint8_t> codedFrame(int width, int height) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      img[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>((7 * x + 13 * y) % 256);
  return img;
}

// Resets out first, so after a false return it holds whatever had been parsed up to the bad word.
bool parseFrameSpec(const std::vector<std::string>& w, std::size_t from, FrameSpec& out) {
  out = FrameSpec{};
  out.finger.width = out.finger.height = 0;
  if (from >= w.size()) return false;
  const std::string& k = w[from];
  if (k == "white" || k == "black") {
    out.kind = FrameSpec::Level;
    out.level = k == "white" ? 255 : 0;
    return from + 1 == w.size();
  }
  if (k == "coded" || k == "none") {
    out.kind = k == "coded" ? FrameSpec::Coded : FrameSpec::None;
    return from + 1 == w.size();
  }
  if (k.rfind("level=", 0) == 0) {
    double v;
    if (!toDouble(k.substr(6), v) || v < 0 || v > 255 || from + 1 != w.size()) return false;
    out.kind = FrameSpec::Level;
    out.level = static_cast<int>(v);
    return true;
  }
  if (k.rfind("file=", 0) == 0) {
    out.kind = FrameSpec::File;
    out.path = k.substr(5);
    return !out.path.empty() && from + 1 == w.size();
  }
  if (k != "finger") return false;
  FingerParams& f = out.finger;
  for (std::size_t i = from + 1; i < w.size(); ++i) {
    // Only the first = splits the word. A repeated key overwrites the earlier value.
    auto eq = w[i].find('=');
    if (eq == std::string::npos) return false;
    std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
    if (key == "pattern") {
      if (val == "whorl")
        f.pattern = FingerPattern::Whorl;
      else if (val == "stripes")
        f.pattern = FingerPattern::Stripes;
      else if (val == "loop")
        f.pattern = FingerPattern::Loop;
      else
        return false;
      continue;
    }
    if (key == "stripe-axis") {
      if (val != "col" && val != "row") return false;
      f.stripe_rows = val == "row";
      continue;
    }
    double v;
    if (!toDouble(val, v)) return false;
    if (key == "w" || key == "h") {
      // Checked before the cast, so 0.5 is refused rather than becoming 0, the mark for an absent
      // size.
      if (v < 1 || v > 4096) return false;
      (key == "w" ? f.width : f.height) = static_cast<int>(v);
    } else if (key == "cx") {
      f.cx = v;
    } else if (key == "cy") {
      f.cy = v;
    } else if (key == "ax") {
      f.ax = v;
    } else if (key == "ay") {
      f.ay = v;
    } else if (key == "period") {
      if (v <= 0) return false;
      f.period = v;
    } else if (key == "amp") {
      f.amplitude = v;
    } else if (key == "mean") {
      f.mean = v;
    } else if (key == "noise") {
      if (v < 0) return false;
      f.noise = v;
    } else if (key == "seed") {
      f.seed = static_cast<std::uint32_t>(v);
    } else if (key == "stripe") {
      if (v < 0) return false;
      f.stripe_every = static_cast<int>(v);
    } else if (key == "stripe-add") {
      f.stripe_add = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> renderFrame(const FrameSpec& s, int w, int h) {
  std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  switch (s.kind) {
    case FrameSpec::None:
      return {};
    case FrameSpec::Level:
      return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(s.level));
    case FrameSpec::Coded:
      return codedFrame(w, h);
    case FrameSpec::File: {
      // Prefilled so that a file that cannot be opened gives an all-255 frame and a short one
      // keeps 255 in its tail.
      std::vector<std::uint8_t> img(n, 255);
      std::ifstream in(s.path, std::ios::binary);
      if (in) in.read(reinterpret_cast<char*>(img.data()), static_cast<std::streamsize>(n));
      return img;
    }
    default: {
      FingerParams p = s.finger;
      // A frame of another size than the sensor's is cut or padded to it.
      int fw = p.width > 0 ? p.width : w, fh = p.height > 0 ? p.height : h;
      p.width = fw;
      p.height = fh;
      auto img = synthFinger(p);
      if (fw == w && fh == h) return img;
      std::vector<std::uint8_t> out(n, 255);
      // The top left corner is kept: a 300 x 100 finger on a 256 x 200 sensor fills the upper 100
      // rows with 256 bytes each.
      for (int y = 0; y < std::min(fh, h); ++y)
        std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(y) * fw, std::min(fw, w),
                    out.begin() + static_cast<std::ptrdiff_t>(y) * w);
      return out;
    }
  }
}

}  // namespace devsim
