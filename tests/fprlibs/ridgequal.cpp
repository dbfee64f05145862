// Test stand-in for the outside quality library: FP_GetQualityScore rates an
// 8-bit frame of the capture library already loaded in the process. The
// caller passes no size, so the stand-in asks that library for its sensor
// size and never reads past the frame. Built without the symbol
// (RIDGEQUAL_NO_SYMBOL) it models a library that lacks the function.
//
// Scripted through the environment:
//   RIDGEQUAL_SCORES=70,80,65,90  the scores in turn, the last one repeating;
//   RIDGEQUAL_FAIL=1              every call returns 0 (not rated);
//   RIDGEQUAL_REJECT_BM=1         a "BM" at the pointer (a BMP header handed
//                                 over in place of the pixels) returns 0.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#ifndef RIDGEQUAL_NO_SYMBOL
namespace {

using MaxImageSizeFn = int (*)(int, int*, int*);

// Size of the frames of the capture library loaded in this process; false
// when none is loaded or it has no open device.
bool captureFrameSize(int* w, int* h) {
  void* lib = dlopen("whorlkit.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return false;
  bool ok = false;
  auto sizeFn = reinterpret_cast<MaxImageSizeFn>(dlsym(lib, "LIVESCAN_GetMaxImageSize"));
  if (sizeFn && sizeFn(0, w, h) >= 0 && *w > 0 && *h > 0) ok = true;
  dlclose(lib);
  return ok;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

// RIDGEQUAL_SCORES=70,80,65,90 hands out these scores in turn, the last one
// repeating; a changed list starts again from its first entry.
bool scriptedScore(int* score) {
  static std::mutex lock;
  static std::string list;
  static size_t next = 0;
  const char* env = std::getenv("RIDGEQUAL_SCORES");
  if (!env || !*env) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (list != env) {
    list = env;
    next = 0;
  }
  std::vector<int> scores;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(pos, comma - pos);
    if (!item.empty()) {
      long v = std::strtol(item.c_str(), nullptr, 10);
      scores.push_back(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v));
    }
    pos = comma + 1;
  }
  if (scores.empty()) return false;
  *score = scores[next < scores.size() ? next : scores.size() - 1];
  ++next;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int FP_GetQualityScore(unsigned char* pixels,
                                                                         unsigned char* score) {
  if (!pixels || !score || envSet("RIDGEQUAL_FAIL")) return 0;
  int w = 0, h = 0;
  if (!captureFrameSize(&w, &h)) return 0;
  if (envSet("RIDGEQUAL_REJECT_BM") && static_cast<int64_t>(w) * h >= 2 && pixels[0] == 'B' &&
      pixels[1] == 'M')
    return 0;
  int value = 0;
  if (!scriptedScore(&value)) {
    const int64_t total = static_cast<int64_t>(w) * h;
    int64_t marked = 0;
    for (int64_t i = 0; i < total; ++i) marked += pixels[i] < 255;
    // Twice the share of non-white pixels in percent: a finger covering
    // half the sensor or more rates full marks.
    const int64_t v = marked * 200 / total;
    value = v > 100 ? 100 : static_cast<int>(v);
  }
  *score = static_cast<unsigned char>(value);
  return 1;
}
#else
extern "C" __attribute__((visibility("default"))) int FP_GetQualityScoreMissing(void) { return 0; }
#endif
