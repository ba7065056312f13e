#include "trevok/metrics/tag_thresholds.h"

#include <algorithm>
#include <string>

#include "trevok/errors.h"

namespace trevok::metrics {

namespace {

constexpr float kFloor = 1e-6f;

// Single-precision F1 from a tag's sums at one threshold.
float tag_f1(float tp, float fp, float fn) {
  const float precision = tp / std::max(tp + fp, kFloor);
  const float recall = tp / std::max(tp + fn, kFloor);
  return 2.0f * precision * recall / std::max(precision + recall, kFloor);
}

}  // namespace

std::vector<double> calibrate_tag_thresholds(const float* probs, int64_t prob_rows, int64_t prob_cols,
                                             const float* labels, int64_t label_rows, int64_t label_cols,
                                             const std::vector<float>& grid) {
  if (prob_rows != label_rows || prob_cols != label_cols)
    throw ValueError("probabilities and labels differ in shape: (" + std::to_string(prob_rows) + ", " +
                     std::to_string(prob_cols) + ") and (" + std::to_string(label_rows) + ", " +
                     std::to_string(label_cols) + ")");
  const auto rows = static_cast<size_t>(prob_rows);
  const size_t steps = grid.size();
  std::vector<double> thresholds;
  thresholds.reserve(static_cast<size_t>(prob_cols));
  // Every threshold keeps its own sums, so one pass over a column serves the whole grid
  // and the rows are added in order, as a running sum over the column would add them.
  std::vector<float> tp(steps), fp(steps), fn(steps);
  for (int64_t c = 0; c < prob_cols; ++c) {
    std::fill(tp.begin(), tp.end(), 0.0f);
    std::fill(fp.begin(), fp.end(), 0.0f);
    std::fill(fn.begin(), fn.end(), 0.0f);
    for (size_t r = 0; r < rows; ++r) {
      const float p = probs[r * prob_cols + c];
      const float y = labels[r * prob_cols + c];
      for (size_t k = 0; k < steps; ++k) {
        const float pred = p > grid[k] ? 1.0f : 0.0f;
        tp[k] += pred * y;
        fp[k] += pred * (1.0f - y);
        fn[k] += (1.0f - pred) * y;
      }
    }
    double best_threshold = kUncalibratedTagThreshold;
    double best_f1 = 0.0;
    for (size_t k = 0; k < steps; ++k) {
      const double f1 = tag_f1(tp[k], fp[k], fn[k]);
      if (f1 > best_f1) {
        best_f1 = f1;
        best_threshold = grid[k];
      }
    }
    thresholds.push_back(best_threshold);
  }
  return thresholds;
}

}  // namespace trevok::metrics
