#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "trevok/errors.h"
#include "trevok/metrics/tag_thresholds.h"

using trevok::metrics::calibrate_tag_thresholds;

namespace {

// 0.05, 0.10, ..., 0.95 in single precision.
std::vector<float> grid19() {
  std::vector<float> g;
  for (int i = 0; i < 19; ++i) g.push_back(static_cast<float>(0.05 + 0.05 * i));
  return g;
}

// Each inner vector is one tag column (its probabilities or labels), laid out row-major.
std::vector<double> calibrate(const std::vector<std::vector<float>>& prob_cols,
                              const std::vector<std::vector<float>>& label_cols) {
  const int64_t cols = static_cast<int64_t>(prob_cols.size());
  const int64_t rows = cols ? static_cast<int64_t>(prob_cols[0].size()) : 0;
  std::vector<float> probs(rows * cols), labels(rows * cols);
  for (int64_t c = 0; c < cols; ++c)
    for (int64_t r = 0; r < rows; ++r) {
      probs[r * cols + c] = prob_cols[c][r];
      labels[r * cols + c] = label_cols[c][r];
    }
  return calibrate_tag_thresholds(probs.data(), rows, cols, labels.data(), rows, cols, grid19());
}

}  // namespace

TEST(TagThresholds, Table) {
  const std::vector<float> y = {1, 1, 0, 0};
  const auto got = calibrate({{0.9f, 0.2f, 0.4f, 0.1f},   // all-zero labels
                              {0.82f, 0.82f, 0.33f, 0.33f},  // separable: first perfect grid value
                              {0.97f, 0.97f, 0.97f, 0.97f},  // every threshold ties: the first wins
                              {0.01f, 0.01f, 0.01f, 0.01f}},  // never predicted
                             {{0, 0, 0, 0}, y, y, y});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0.5);
  EXPECT_EQ(got[1], static_cast<double>(grid19()[6]));  // 0.35
  EXPECT_EQ(got[2], static_cast<double>(grid19()[0]));  // 0.05
  EXPECT_EQ(got[3], 0.5);
}

TEST(TagThresholds, EmptyTables) {
  std::vector<float> none;
  EXPECT_EQ(calibrate_tag_thresholds(none.data(), 0, 3, none.data(), 0, 3, grid19()),
            (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_TRUE(calibrate_tag_thresholds(none.data(), 5, 0, none.data(), 5, 0, grid19()).empty());
}

TEST(TagThresholds, StrictComparisonAtAGridValue) {
  // A probability equal to a grid value is not above it: the negative at 0.45 drops out at
  // 0.45 itself, while the positive at 0.5 is still above it.
  const auto g = grid19();
  EXPECT_EQ(calibrate({{g[9], g[8]}}, {{1, 0}})[0], static_cast<double>(g[8]));
}

TEST(TagThresholds, ShapeMismatchRefused) {
  std::vector<float> a(6);
  EXPECT_THROW(calibrate_tag_thresholds(a.data(), 2, 3, a.data(), 3, 2, grid19()), trevok::ValueError);
}
