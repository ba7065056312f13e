#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>

#include "trevok/decode/decode_errors.h"
#include "trevok/decode/polylines.h"
#include "trevok/decode/simplify.h"
#include "trevok/decode/stitching.h"
#include "trevok/decode/thinning.h"
#include "trevok/decode/tracing.h"
#include "trevok/errors.h"

using namespace trevok::decode;

namespace {

Chain hline(int x0, int x1, int y) {
  Chain c;
  for (int x = x0; x <= x1; ++x) c.emplace_back(x, y);
  return c;
}

}  // namespace

// The thinning must equal the contrib thinning pixel for pixel: shapes on the border,
// thick blobs, noise, tiny images and values between 0 and 255.
TEST(Thinning, EqualsContribThinning) {
  cv::RNG rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    cv::Mat m = cv::Mat::zeros(96 + trial, 120, CV_8UC1);
    for (int i = 0; i < 6; ++i) {
      std::vector<cv::Point> pts;
      for (int k = 0; k < 4; ++k) pts.emplace_back(rng.uniform(-5, m.cols + 5), rng.uniform(-5, m.rows + 5));
      cv::polylines(m, pts, false, 255, rng.uniform(1, 8));
    }
    cv::circle(m, {rng.uniform(0, m.cols), rng.uniform(0, m.rows)}, rng.uniform(3, 25), 255, -1);
    cv::rectangle(m, {0, 0}, {10, 6}, 255, -1);
    m.at<uint8_t>(m.rows - 1, m.cols - 1) = 200;  // >= 128 counts as foreground
    cv::Mat whole;
    cv::ximgproc::thinning(m, whole, cv::ximgproc::THINNING_ZHANGSUEN);
    EXPECT_EQ(cv::countNonZero(thin_zhang_suen(m) != whole), 0) << trial;
  }
  for (int trial = 0; trial < 60; ++trial) {
    cv::Mat m(rng.uniform(1, 40), rng.uniform(1, 40), CV_8UC1);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    if (trial % 2) cv::threshold(m, m, 90, 255, cv::THRESH_BINARY);  // denser, two-valued
    cv::Mat whole;
    cv::ximgproc::thinning(m, whole, cv::ximgproc::THINNING_ZHANGSUEN);
    EXPECT_EQ(cv::countNonZero(thin_zhang_suen(m) != whole), 0) << m.rows << "x" << m.cols;
  }
  EXPECT_EQ(cv::countNonZero(thin_zhang_suen(cv::Mat::zeros(5, 5, CV_8UC1))), 0);
  EXPECT_TRUE(thin_zhang_suen(cv::Mat(0, 0, CV_8UC1)).empty());
  EXPECT_THROW(thin_zhang_suen(cv::Mat::zeros(5, 5, CV_32F)), trevok::ValueError);
}

TEST(Tracing, TJunction) {
  cv::Mat s = cv::Mat::zeros(12, 12, CV_8UC1);
  for (int x = 1; x <= 9; ++x) s.at<uint8_t>(5, x) = 1;
  for (int y = 6; y <= 9; ++y) s.at<uint8_t>(y, 5) = 1;
  const std::vector<Chain> want = {hline(1, 4, 5), {{9, 5}, {8, 5}, {7, 5}, {6, 5}},
                                   {{5, 9}, {5, 8}, {5, 7}, {5, 6}}, {{5, 5}}};
  EXPECT_EQ(trace_skeleton(s, 0), want);
  EXPECT_EQ(trace_skeleton(s, 5).size(), 0u);
  EXPECT_TRUE(trace_skeleton(cv::Mat::zeros(3, 3, CV_8UC1), 0).empty());
}

TEST(Tracing, PixelsOnEveryBorder) {
  cv::Mat s = cv::Mat::zeros(4, 5, CV_8UC1);
  s.row(0).setTo(1);
  s.row(3).setTo(1);
  EXPECT_EQ(trace_skeleton(s, 0), (std::vector<Chain>{hline(0, 4, 0), hline(0, 4, 3)}));
}

TEST(Stitching, RingRefusalAndTieBreak) {
  const std::vector<Chain> chains = {{{0, 0}, {4, 0}}, {{4, 3}, {0, 3}}};
  const std::vector<Chain> want = {{{4, 0}, {0, 0}, {0, 3}, {4, 3}}};
  EXPECT_EQ(stitch_chains(chains, 16, 180, 5), want);
  EXPECT_EQ(stitch_chains(chains, 0, 35, 5), chains);
  EXPECT_THROW(stitch_chains(chains, std::nan(""), 35, 5), trevok::ValueError);
}

TEST(Stitching, TangentIndexingFollowsPythonLists) {
  const Chain c = hline(0, 9, 0);
  EXPECT_EQ(endpoint_tangent(c, false, 5), std::make_pair(-1.0, 0.0));
  // a negative k at the head reads from the end, as a list would
  const auto [dx, dy] = endpoint_tangent({{0, 0}, {1, 0}, {3, 4}, {5, 5}}, false, -2);  // reference (3, 4)
  EXPECT_DOUBLE_EQ(dx, -0.6);
  EXPECT_DOUBLE_EQ(dy, -0.8);
  EXPECT_THROW(endpoint_tangent(c, true, -1), IndexError);
}

TEST(Simplify, OpenChains) {
  EXPECT_EQ(simplify_chain(hline(0, 7, 2), 1.5), (Chain{{0, 2}, {7, 2}}));
  EXPECT_EQ(simplify_chain({{1, 1}, {2, 2}}, -1.0), (Chain{{1, 1}, {2, 2}}));
  EXPECT_THROW(simplify_chain(hline(0, 7, 2), -1.0), trevok::ValueError);
}

namespace {

// One class: a band of three rows (9..11) over columns 4..35 of a 21 x 40 map at 0.9,
// with column 19 at 0.6 (still above the threshold), the rest at 0.1. A second class
// holds a 3-pixel fleck, shorter than the shortest kept line.
std::vector<float> band_map() {
  std::vector<float> m(2 * 21 * 40, 0.1f);
  for (int y = 9; y <= 11; ++y)
    for (int x = 4; x <= 35; ++x) m[y * 40 + x] = x == 19 ? 0.6f : 0.9f;
  for (int x = 10; x <= 12; ++x) m[21 * 40 + 5 * 40 + x] = 0.9f;
  return m;
}

}  // namespace

TEST(PolylineDecoder, BandBecomesOneStraightLine) {
  const std::vector<float> m = band_map();
  const ProbMap<float> map{m.data(), 2, 21, 40};
  PolylineSettings s;
  s.orig_h = 21, s.orig_w = 40;
  const std::vector<PolylineFound> found = decode_polylines(map, 2, 0.5, s);
  ASSERT_EQ(found.size(), 1u);  // the fleck is dropped
  const PolylineFound& line = found[0];
  EXPECT_EQ(line.class_index, 0);
  ASSERT_EQ(line.points.size(), 2u);  // simplified to its ends
  const int lo = std::min(line.points[0].x, line.points[1].x), hi = std::max(line.points[0].x, line.points[1].x);
  EXPECT_LE(lo, 6);
  EXPECT_GE(hi, 33);
  for (const cv::Point& p : line.points) EXPECT_EQ(p.y, 10);
  EXPECT_NEAR(line.score, 0.9, 1e-6);

  // Scores are read at the vertices clipped into the image; the vertices stay as found.
  s.orig_w = 20;
  const std::vector<PolylineFound> clipped = decode_polylines(map, 2, 0.5, s);
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].points, line.points);
  EXPECT_NEAR(clipped[0].score, (0.9 + 0.6) / 2, 1e-6);

  s.min_chain_len = 2;  // the fleck is long enough now
  EXPECT_EQ(decode_polylines(map, 2, 0.5, s).size(), 2u);
  EXPECT_TRUE(decode_polylines(map, 2, 0.95, s).empty());
}

TEST(PolylineDecoder, Refusals) {
  const std::vector<float> m = band_map();
  const ProbMap<float> map{m.data(), 2, 21, 40};
  PolylineSettings s;
  s.orig_h = 21, s.orig_w = 40;
  EXPECT_THROW(decode_polylines(map, 3, 0.5, s), trevok::IndexError);
  s.gap_bridge = std::nan("");
  EXPECT_THROW(decode_polylines(map, 2, 0.5, s), trevok::ValueError);
  const ProbMap<float> empty{m.data(), 2, 0, 0};
  EXPECT_TRUE(decode_polylines(empty, 2, 0.5, PolylineSettings{21, 40}).empty());
}
