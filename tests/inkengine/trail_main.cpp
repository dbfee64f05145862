// Prints "<style> <hash>" for every pen style after the fixed trail.
#include <cinttypes>
#include <cstdio>

#include "trail.h"

int main() {
  for (int style = -1; style <= 25; ++style)
    std::printf("%d %016" PRIx64 "\n", style, inktest::StyleHash(style));
  return 0;
}
