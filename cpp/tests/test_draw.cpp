#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "trevok/draw/annotate.h"
#include "trevok/draw/marks.h"
#include "trevok/draw/fill_blend.h"
#include "trevok/draw/score_label.h"

using namespace trevok::draw;

namespace {

cv::Mat noise_image(int rows, int cols, int channels = 3) {
  cv::Mat img(rows, cols, CV_8UC(channels));
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
  return img;
}

}  // namespace

// The region-limited table blend must equal one full overlay and addWeighted,
// also for polygons that overlap, leave the image or surround it, at 1, 3 and 4 channels.
TEST(BlendFills, EqualsFullOverlayBlend) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(-60, 260);
  for (int round = 0; round < 40; ++round) {
    cv::theRNG().state = 1000 + round;
    const int channels[] = {3, 1, 4};
    cv::Mat base = noise_image(150 + round, 200 - round, channels[round % 3]);
    std::vector<std::vector<cv::Point>> polys;
    const int n = 1 + round % 5;
    for (int i = 0; i < n; ++i) {
      std::vector<cv::Point> p;
      const int k = 3 + (round + i) % 6;
      for (int j = 0; j < k; ++j) p.emplace_back(coord(rng), coord(rng));
      polys.push_back(p);
    }
    if (round == 0) polys.push_back({{-500, -500}, {900, -500}, {900, 900}, {-500, 900}});
    if (round == 1) polys.push_back({{-50, -50}, {-10, -50}, {-10, -10}});  // wholly outside
    std::vector<Fill> fills;
    for (size_t i = 0; i < polys.size(); ++i)
      fills.push_back({&polys[i], cv::Scalar(37 * i % 256, 255 - 50 * i % 256, 90)});
    cv::Mat fast = base.clone(), full = base.clone();
    blend_fills(fast, fills, 0.4);
    blend_fills_full(full, fills, 0.4);
    ASSERT_EQ(cv::norm(fast, full, cv::NORM_INF), 0.0) << "round " << round;
  }
}

TEST(BlendFills, NoFillsLeaveImageUnchanged) {
  cv::Mat base = noise_image(20, 30);
  cv::Mat img = base.clone();
  blend_fills(img, {}, 0.4);
  EXPECT_EQ(cv::norm(img, base, cv::NORM_INF), 0.0);
  cv::Mat full = base.clone();
  blend_fills_full(full, {}, 0.4);
  EXPECT_EQ(cv::norm(full, base, cv::NORM_INF), 0.0);
}

TEST(ScoreLabel, BoxAndTextPlacement) {
  int baseline = 0;
  const std::string text = score_label_text("cat", 0.875);
  EXPECT_EQ(text, "cat 88%");
  EXPECT_EQ(score_label_text("a", 0.125), "a 12%");
  EXPECT_EQ(score_label_text("a", 1.0), "a 100%");
  const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
  cv::Mat img(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Scalar color(10, 20, 30);
  draw_score_label(img, text, 50, 100, color);
  // Box from (50, 94 - th) to (54 + tw, 100); corners in colour, outside untouched.
  EXPECT_EQ(img.at<cv::Vec3b>(100, 50), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(img.at<cv::Vec3b>(94 - ts.height, 54 + ts.width), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(img.at<cv::Vec3b>(93 - ts.height, 50), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(img.at<cv::Vec3b>(101, 50), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(img.at<cv::Vec3b>(100, 55 + ts.width), cv::Vec3b(255, 255, 255));
  // A label anchored at row 0 is moved down so its box starts at row 2.
  cv::Mat top(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  draw_score_label(top, text, 0, 0, color);
  EXPECT_EQ(top.at<cv::Vec3b>(1, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(top.at<cv::Vec3b>(2, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(top.at<cv::Vec3b>(ts.height + 8, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(top.at<cv::Vec3b>(ts.height + 9, 0), cv::Vec3b(255, 255, 255));
}

TEST(Annotate, PassOrderAndSkippedEmptyPolygon) {
  cv::Mat img(120, 160, CV_8UC3, cv::Scalar(100, 100, 100));
  std::vector<Mark> marks;
  Mark box{MarkKind::Box, cv::Scalar(0, 0, 255), {{20, 60}, {100, 110}}, {}, "b 50%"};
  Mark poly{MarkKind::Polygon, cv::Scalar(200, 0, 0), {{10, 50}, {150, 50}, {150, 115}, {10, 115}},
            {80, 82}, "p 50%"};
  Mark empty{MarkKind::Polygon, cv::Scalar(0, 255, 0), {}, {0, 0}, "e 1%"};
  Mark kp{MarkKind::Keypoint, cv::Scalar(0, 255, 255), {{140, 100}}, {}, ""};
  marks = {box, poly, empty, kp};
  annotate_in_place(img, marks);
  // Inside the polygon, away from every outline: 0.4 * fill + 0.6 * 100.
  EXPECT_EQ(img.at<cv::Vec3b>(105, 60), cv::Vec3b(140, 60, 60));
  // The box edge is drawn over the blended fill, opaque.
  EXPECT_EQ(img.at<cv::Vec3b>(110, 60), cv::Vec3b(0, 0, 255));
  // Polygon outline at thickness 1.
  EXPECT_EQ(img.at<cv::Vec3b>(115, 12), cv::Vec3b(200, 0, 0));
  // Keypoint disc with its black ring.
  EXPECT_EQ(img.at<cv::Vec3b>(100, 140), cv::Vec3b(0, 255, 255));
  EXPECT_EQ(img.at<cv::Vec3b>(100, 146), cv::Vec3b(0, 0, 0));
  // Outside every shape the image keeps its value.
  EXPECT_EQ(img.at<cv::Vec3b>(20, 150), cv::Vec3b(100, 100, 100));
}

// Label anchors: the plain running sum (inference) and Neumaier's compensated sum
// (evaluation) part ways where rounding loses the small values.
TEST(VertexMean, PlainAndCompensated) {
  const std::vector<double> v = {1e16, 1.0, -1e16, 3.0};
  EXPECT_DOUBLE_EQ(vertex_mean(v, true), 1.0);   // (1 + 3) / 4
  EXPECT_DOUBLE_EQ(vertex_mean(v, false), 0.75);  // 1.0 is lost: (0 + 3) / 4
  EXPECT_DOUBLE_EQ(vertex_mean({0, 3, 3}, true), 2.0);
  EXPECT_EQ(vertex_mean({}, true), 0.0);
  // x mean exactly 103; the plain sum gives 102.99999999999999.
  const double xs[] = {51.3, 135.9, 155.8, 78.2, 188.1, 82.4, 29.3};
  std::vector<cv::Point2d> ring;
  for (double x : xs) ring.emplace_back(x, 4.0);
  DrawStyle evaluation;
  evaluation.compensated_mean = true;
  EXPECT_EQ(label_anchor(ring, evaluation), cv::Point(103, 4));
  EXPECT_EQ(label_anchor(ring), cv::Point(102, 4));
}

// Switched-off layers draw nothing; the polygon label is drawn always.
TEST(Annotate, LayerSwitches) {
  cv::Mat base(60, 80, CV_8UC3, cv::Scalar(90, 90, 90));
  Mark poly;
  poly.kind = MarkKind::Polygon;
  poly.color = cv::Scalar(0, 0, 255);
  poly.points = {{40, 40}, {70, 40}, {70, 55}};
  poly.anchor = {60, 45};
  poly.text = "p 50%";
  Mark box;
  box.kind = MarkKind::Box;
  box.color = cv::Scalar(255, 0, 0);
  box.points = {{5, 30}, {30, 50}};
  box.text = "b 50%";
  DrawStyle off;
  off.draw_masks = off.draw_boxes = off.draw_polylines = off.draw_keypoints = off.draw_tags = false;
  cv::Mat img = base.clone();
  annotate_in_place(img, {poly, box}, off);
  cv::Mat want = base.clone();
  draw_score_label(want, poly.text, 60, 45, poly.color);
  EXPECT_EQ(cv::norm(img, want, cv::NORM_INF), 0.0);
}
