#include "trevok/metrics/tag_thresholds.h"

#include <algorithm>
#include <string>

#include "trevok/errors.h"

namespace trevok::metrics {

namespace {

constexpr float kFloor = 1e-6f;

// F1 of one tag at threshold t, in single precision.
float tag_f1(const std::vector<float>& p, const std::vector<float>& y, float t) {
  float tp = 0.0f, fp = 0.0f, fn = 0.0f;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] > t) {
      tp += y[i];
      fp += 1.0f - y[i];
    } else {
      fn += y[i];
    }
  }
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
  std::vector<double> thresholds;
  thresholds.reserve(static_cast<size_t>(prob_cols));
  std::vector<float> p(rows), y(rows);
  for (int64_t c = 0; c < prob_cols; ++c) {
    for (size_t r = 0; r < rows; ++r) {
      p[r] = probs[r * prob_cols + c];
      y[r] = labels[r * prob_cols + c];
    }
    double best_threshold = kUncalibratedTagThreshold;
    double best_f1 = 0.0;
    for (float t : grid) {
      const double f1 = tag_f1(p, y, t);
      if (f1 > best_f1) {
        best_f1 = f1;
        best_threshold = t;
      }
    }
    thresholds.push_back(best_threshold);
  }
  return thresholds;
}

}  // namespace trevok::metrics
