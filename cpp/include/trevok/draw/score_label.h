// The score label beside a shape: a filled box in the shape's colour whose
// bottom-left corner is (x, y), raised no higher than row 2, with black text.
#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "trevok/draw/style.h"

namespace trevok::draw {

void draw_score_label(cv::Mat& img, const std::string& text, int x, int y, const cv::Scalar& color,
                      const DrawStyle& style = {});

// The label drawn beside a shape, "<label> <percent>%": the percent is score * 100
// with no decimals, rounded half to even, or given as text by a caller whose scores
// are not plain numbers.
struct ScoreLabel {
  std::string label;
  std::optional<double> score;
  std::string percent;  // used when score is empty
};

std::string score_label_text(const ScoreLabel& s);
std::string score_label_text(const std::string& label, double score);

// A tag banner's text: "[TAG] " and the score label.
std::string tag_banner_text(const ScoreLabel& s);

}  // namespace trevok::draw
