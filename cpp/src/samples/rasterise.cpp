#include "trevok/samples/rasterise.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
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

// OpenCV's fills walk every row from a shape's topmost vertex down, however far above the
// frame it lies; rows below the frame and columns beside it cost nothing. So a shape is
// cut at a row this many frames above the frame (plus a line's thickness) before drawing,
// and only when it reaches above that row: every other shape is drawn exactly as it is.
constexpr int kFramesAbove = 1;

int cut_x(const cv::Point& low, const cv::Point& high, int row) {
  const long double t = (static_cast<long double>(row) - low.y) / (static_cast<long double>(high.y) - low.y);
  const long double x = low.x + t * (static_cast<long double>(high.x) - low.x);
  return static_cast<int>(std::clamp<long double>(std::nearbyint(x), INT32_MIN, INT32_MAX));
}

// Sutherland-Hodgman on one side: the polygon's part at or below row `top`.
std::vector<cv::Point> cut_polygon_above(const std::vector<cv::Point>& pts, int top) {
  std::vector<cv::Point> out;
  if (pts.empty()) return out;
  cv::Point prev = pts.back();
  for (const cv::Point& cur : pts) {
    const bool cur_in = cur.y >= top, prev_in = prev.y >= top;
    if (cur_in != prev_in) out.emplace_back(cut_x(cur_in ? cur : prev, cur_in ? prev : cur, top), top);
    if (cur_in) out.push_back(cur);
    prev = cur;
  }
  return out;
}

bool reaches_above(const std::vector<cv::Point>& pts, int top) {
  return std::any_of(pts.begin(), pts.end(), [&](const cv::Point& p) { return p.y < top; });
}

// The part of segment a-b at or below row `top` (Liang-Barsky on one side), false when none is.
bool cut_above(const cv::Point& a, const cv::Point& b, int top, cv::Point& ca, cv::Point& cb) {
  if (a.y < top && b.y < top) return false;
  ca = a;
  cb = b;
  cv::Point& high = a.y < top ? ca : cb;
  if (high.y >= top) return true;
  const cv::Point& low = a.y < top ? b : a;
  high = cv::Point(cut_x(low, high, top), top);
  return true;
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
    const int top = -kFramesAbove * masks.size;
    if (reaches_above(polys[0], top)) {
      polys[0] = cut_polygon_above(polys[0], top);
      if (polys[0].empty()) continue;  // wholly above the cut row
    }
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
    // A thick segment is a filled quadrangle; the cut row lies above the frame by more than
    // the thickness, so a cut end's round cap stays outside. Thin lines cost nothing.
    const std::vector<cv::Point>& pts = lines[0];
    const int top = static_cast<int>(std::max<int64_t>(
        -static_cast<int64_t>(kFramesAbove) * masks.size - std::max(thickness, 0), INT32_MIN + 1));
    if (thickness <= 1 || !reaches_above(pts, top)) {
      cv::polylines(plane, lines, false, cv::Scalar(1), thickness, cv::LINE_8);
      continue;
    }
    // Segment by segment: each with both round ends is the same union polylines draws.
    for (std::size_t i = 1; i < pts.size(); ++i) {
      cv::Point a, b;
      if (cut_above(pts[i - 1], pts[i], top, a, b)) cv::line(plane, a, b, cv::Scalar(1), thickness, cv::LINE_8);
    }
  }
}

}  // namespace trevok::samples
