/*
 * Checks draw_chains_legend pixel by pixel against a reference image drawn here with plain OpenCV
 * calls. The test runs on both sides of the height limit for the legend.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "trevok/draw/chain_legend.h"

using namespace trevok::draw;

namespace {

// Classes are drawn in order, so later ones cover earlier ones, and the legend goes on last, over
// the chains.
cv::Mat expected(cv::Mat img, const std::vector<ChainClass>& classes, bool legend) {
  for (const ChainClass& c : classes)
    for (const auto& chain : c.chains) {
      if (chain.size() < 2) continue;
      cv::polylines(img, chain, false, c.color, 2, cv::LINE_AA);
      for (const cv::Point& p : chain) cv::circle(img, p, 3, c.color, -1);
    }
  if (legend) {
    const int h = 24 * static_cast<int>(classes.size()) + 20;
    cv::rectangle(img, {0, 0}, {240, h}, cv::Scalar(30, 30, 30), -1);
    int y = 22;
    for (const ChainClass& c : classes) {
      cv::rectangle(img, {10, y - 12}, {30, y + 2}, c.color, -1);
      cv::putText(img, c.name, {40, y}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
      y += 24;
    }
  }
  return img;
}

}  // namespace

// The legend needs rows strictly more than 24 * classes + 20 (two classes: 68).
TEST(ChainLegend, LegendOnlyOnTallerImages) {
  std::vector<ChainClass> classes = {
      {"lane", cv::Scalar(0, 229, 160), {{{50, 10}, {250, 60}, {260, 90}}, {{5, 5}}}},
      {"curb", cv::Scalar(0, 153, 255), {}},
  };
  // At 68 rows the image is exactly as tall as the legend and must go without it; 69 is the first
  // height that gets it. A NORM_INF of 0 means no channel of any pixel differs.
  for (int rows : {68, 69}) {
    cv::Mat base(rows, 300, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat img = base.clone();
    draw_chains_legend(img, classes, classes);
    EXPECT_EQ(cv::norm(img, expected(base.clone(), classes, rows > 68), cv::NORM_INF), 0.0) << rows;
  }
  cv::Mat plain(68, 300, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat drawn = plain.clone();
  draw_chains_legend(drawn, classes, classes);
  // The point (5, 5) also lies inside the legend's rectangle, so an unwanted legend would change
  // this pixel too.
  EXPECT_EQ(drawn.at<cv::Vec3b>(5, 5), plain.at<cv::Vec3b>(5, 5));  // the one-point chain is skipped
}
