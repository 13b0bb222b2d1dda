// The middle value of repeated measurements, so one disturbed run does not move
// the figure.
#pragma once

#include <algorithm>
#include <vector>

namespace kw::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  auto middle = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2.0;
}

}  // namespace kw::bench
