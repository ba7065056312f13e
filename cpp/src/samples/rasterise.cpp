#include "trevok/samples/rasterise.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <string>

#include "trevok/errors.h"

namespace trevok::samples {

cv::Mat MaskStack::plane(int c) const {
  return cv::Mat(size, size, CV_8UC1, data + static_cast<size_t>(c) * size * size);
}

namespace {

void check_frame(const MaskStack& masks, double width, double height) {
  if (!(width > 0) || !(height > 0)) throw ValueError("image width and height must be positive");
  if (masks.size < 1 || masks.channels < 0) throw ValueError("mask size must be at least 1");
}

void check_channel(const MaskStack& masks, int c) {
  if (c < 0 || c >= masks.channels)
    throw ValueError("class channel " + std::to_string(c) + " outside the mask's " +
                     std::to_string(masks.channels) + " channel(s)");
}

std::vector<cv::Point> frame_points(const std::vector<cv::Point2d>& points, int S, double width, double height) {
  std::vector<cv::Point> out;
  out.reserve(points.size());
  for (const cv::Point2d& p : points)
    out.emplace_back(vertex_coord(p.x, S, width), vertex_coord(p.y, S, height));
  return out;
}

}  // namespace

double disk_centre(double v, int S, double extent) { return std::nearbyint(v * S / extent); }

int vertex_coord(double v, int S, double extent) {
  const float scaled = static_cast<float>(v) * static_cast<float>(S) / static_cast<float>(extent);
  // Within (INT32_MIN - 1, INT32_MAX + 1) the truncation is defined; 2^31 is exact in float.
  if (!(scaled > -2147483648.0f - 1.0f && scaled < 2147483648.0f)) return INT32_MIN;
  return static_cast<int>(scaled);
}

void rasterise_disks(const MaskStack& masks, const std::vector<Point>& points, double width, double height,
                     int radius) {
  check_frame(masks, width, height);
  const int S = masks.size;
  for (const Point& p : points) {
    check_channel(masks, p.channel);
    const double x = disk_centre(p.x, S, width), y = disk_centre(p.y, S, height);
    if (!(x >= 0 && x < S && y >= 0 && y < S)) continue;
    cv::Mat plane = masks.plane(p.channel);
    cv::circle(plane, cv::Point(static_cast<int>(x), static_cast<int>(y)), radius, cv::Scalar(1), -1, cv::LINE_8);
  }
}

void rasterise_polygons(const MaskStack& masks, const std::vector<Shape>& shapes, double width, double height) {
  check_frame(masks, width, height);
  for (const Shape& s : shapes) {
    check_channel(masks, s.channel);
    std::vector<std::vector<cv::Point>> polys{frame_points(s.points, masks.size, width, height)};
    cv::Mat plane = masks.plane(s.channel);
    cv::fillPoly(plane, polys, cv::Scalar(1));
  }
}

void rasterise_polylines(const MaskStack& masks, const std::vector<Shape>& shapes, double width, double height,
                         int thickness) {
  check_frame(masks, width, height);
  for (const Shape& s : shapes) {
    check_channel(masks, s.channel);
    std::vector<std::vector<cv::Point>> lines{frame_points(s.points, masks.size, width, height)};
    cv::Mat plane = masks.plane(s.channel);
    cv::polylines(plane, lines, false, cv::Scalar(1), thickness, cv::LINE_8);
  }
}

}  // namespace trevok::samples
