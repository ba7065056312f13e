// Per-tag decision thresholds chosen on validation outputs.
//
// For every tag column of a row-major (rows, tags) table of probabilities and 0/1
// labels, each threshold of an ascending grid predicts "present" where the
// probability is strictly greater; the first grid value with the highest F1 of that
// tag wins, and a tag that no grid value gives an F1 above 0 keeps 0.5. Counts,
// precision, recall and F1 are single precision with 1e-6 floors on the three
// denominators, as the training loop computes them with its tensors; only the
// comparison of F1 values is done in double precision.
#pragma once

#include <cstdint>
#include <vector>

namespace trevok::metrics {

// The threshold of a tag that no grid value predicts correctly even once.
inline constexpr double kUncalibratedTagThreshold = 0.5;

// One threshold per tag column, in column order: a grid value (widened to double)
// or kUncalibratedTagThreshold. Refuses (ValueError) tables of different shapes.
std::vector<double> calibrate_tag_thresholds(const float* probs, int64_t prob_rows, int64_t prob_cols,
                                             const float* labels, int64_t label_rows, int64_t label_cols,
                                             const std::vector<float>& grid);

}  // namespace trevok::metrics
