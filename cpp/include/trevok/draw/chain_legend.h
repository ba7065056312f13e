// Skeleton chains of the polyline test drawn with a class legend.
//
// Each class's chains in its colour: an anti-aliased open polyline through the
// points, then a filled disc (default line type) at every point; chains of fewer
// than 2 points are skipped. Then, when the image is strictly taller than
// 24 * classes + 20 rows, the legend at the top-left corner: a background box
// 240 wide, and per class (all of them, with or without chains) a colour swatch
// and its name in the Hershey simplex font, anti-aliased.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace trevok::draw {

struct ChainClass {
  std::string name;
  cv::Scalar color;
  std::vector<std::vector<cv::Point>> chains;
};

struct ChainStyle {
  int line_thickness = 2;
  int vertex_radius = 3;
  double font_scale = 0.5;
  cv::Scalar legend_bg{30, 30, 30};
  cv::Scalar legend_fg{240, 240, 240};
};

// `chained` in drawing order; `legend` the class list (name and colour) in class order.
void draw_chains_legend(cv::Mat& image, const std::vector<ChainClass>& chained,
                        const std::vector<ChainClass>& legend, const ChainStyle& style = {});

}  // namespace trevok::draw
