// Stand-in ridgequal.so: FP_GetQualityScore(pixels, score). It learns the
// frame size from the whorlkit.so already loaded in the process, so it never
// reads past the caller's pixels, and scores min(100, 2 × the percentage of
// pixels below 255). For tests:
//   RIDGEQUAL_SCORES=70,80,65,90  the scores in turn, the last repeats;
//   RIDGEQUAL_FAIL=1              every call returns 0 (not rated);
//   RIDGEQUAL_REJECT_BM=1         a "BM" at the pointer (a BMP header
//                                 instead of pixels) returns 0.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_calls = 0;

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

std::vector<int> scriptedScores() {
  std::vector<int> scores;
  const char* v = std::getenv("RIDGEQUAL_SCORES");
  if (v == nullptr) return scores;
  std::string text(v);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t comma = text.find(',', pos);
    scores.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return scores;
}
}  // namespace

EXPORT int FP_GetQualityScore(unsigned char* pixels, unsigned char* score) {
  if (pixels == nullptr || score == nullptr || envSet("RIDGEQUAL_FAIL")) return 0;
  if (envSet("RIDGEQUAL_REJECT_BM") && pixels[0] == 'B' && pixels[1] == 'M') return 0;
  void* lib = dlopen("whorlkit.so", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return 0;
  using SizeFn = int (*)(int, int*, int*);
  auto size = reinterpret_cast<SizeFn>(dlsym(lib, "LIVESCAN_GetMaxImageSize"));
  int w = 0, h = 0;
  const bool known = size != nullptr && size(1, &w, &h) >= 0 && w > 0 && h > 0;
  dlclose(lib);
  if (!known) return 0;

  const std::vector<int> scripted = scriptedScores();
  if (!scripted.empty()) {
    const std::size_t i = static_cast<std::size_t>(g_calls++);
    *score = static_cast<unsigned char>(scripted[i < scripted.size() ? i : scripted.size() - 1]);
    return 1;
  }
  long inked = 0;
  const long n = static_cast<long>(w) * h;
  for (long i = 0; i < n; ++i) inked += pixels[i] < 255;
  const long score2 = 200 * inked / n;
  *score = static_cast<unsigned char>(score2 > 100 ? 100 : score2);
  return 1;
}
