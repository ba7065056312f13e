// Detections drawn onto an image, in passes by kind so later kinds cover earlier
// ones: blended polygon fills, polygon outlines, boxes with labels, polylines
// (segments, vertex dots, label at the first point), keypoints (disc and black
// ring), the column of tag banners at the left edge, polygon labels. Within a
// pass marks are drawn in list order. Points are pixel positions already
// truncated; a polygon without vertices is skipped by every pass. The style's
// switches leave whole passes out.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "trevok/draw/style.h"

namespace trevok::draw {

enum class MarkKind { Polygon, Box, Polyline, Keypoint, Tag };

struct Mark {
  MarkKind kind = MarkKind::Tag;
  cv::Scalar color;
  // Polygon vertices, polyline points, the two box corners or the keypoint centre.
  std::vector<cv::Point> points;
  cv::Point anchor;  // where a polygon's label goes
  std::string text;  // score label, or the whole text of a tag banner
};

void annotate_in_place(cv::Mat& image, const std::vector<Mark>& marks, const DrawStyle& style = {});

}  // namespace trevok::draw
