#pragma once
// The least, the median and the most of some runs' figures: how every benchmark reports a
// figure measured in several runs.
#include <algorithm>
#include <vector>

namespace vn::bench {

struct Spread {
  double least = 0, median = 0, most = 0;
  size_t runs = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.least = v.front();
  s.most = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.runs = v.size();
  return s;
}

}  // namespace vn::bench
