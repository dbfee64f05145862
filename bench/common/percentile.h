// The one percentile every benchmark reports: by nearest rank, the smallest
// sample with at least the fraction q (0 < q <= 1) of all samples at or
// below it, i.e. sorted sample ceil(q n) - 1, clamped to the samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// 0 when there are no samples.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(q * double(v.size()));
  const std::size_t i = rank < 1 ? 0 : std::min(v.size(), std::size_t(rank)) - 1;
  return v[i];
}
