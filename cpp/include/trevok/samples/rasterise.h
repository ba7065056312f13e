// Per-class target masks of the segmentation heads, drawn on the square training frame
// with coordinates scaled from the decoded image's size (x * S / width, y * S / height):
//   disks     keypoints; float64 scaling, round half to even, centre outside [0, S) on
//             either axis skips the point; filled circle, 8-connected
//   polygons  float32 scaling, truncation toward zero; fillPoly, clipped at the border
//   polylines as polygons; open polyline of the given thickness, 8-connected
// Every mask channel is a C-ordered S x S plane of 0 and 1; drawing only ever sets 1.
// OpenCV's fills walk every row from a shape's top down, so a polygon or thick polyline
// reaching more than one frame above the frame (S rows, plus the thickness for lines) is
// cut at that row first: no coordinate costs more than a frame-sized shape. Every other
// shape, however far it reaches sideways or below, is drawn exactly as it is; a cut one
// follows its true edges (OpenCV would step its fixed-point slopes down from the far
// vertex, drifting by up to 1/65536 pixel a row).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace trevok::samples {

// C planes of S x S bytes, one per class, over memory the caller owns.
struct MaskStack {
  uint8_t* data;
  int channels;
  int size;
  cv::Mat plane(int c) const;
};

struct Point {
  int channel;
  double x, y;
};

struct Shape {
  int channel;
  std::vector<cv::Point2d> points;
};

// The frame coordinate of a keypoint: x * S / extent in float64, half to even.
double disk_centre(double v, int S, double extent);
// The frame coordinate of a vertex: float32 arithmetic, truncated toward zero; NaN and
// values beyond int32 give INT32_MIN, as a float32-to-int32 conversion does on x86.
int vertex_coord(double v, int S, double extent);

// Each throws ValueError for a channel outside [0, C) or a width or height <= 0; the
// radius and thickness go to OpenCV unchanged (it refuses a negative radius and a
// thickness outside 1..32767).
void rasterise_disks(const MaskStack& masks, const std::vector<Point>& points, double width, double height,
                     int radius);
void rasterise_polygons(const MaskStack& masks, const std::vector<Shape>& shapes, double width, double height);
void rasterise_polylines(const MaskStack& masks, const std::vector<Shape>& shapes, double width, double height,
                         int thickness);

}  // namespace trevok::samples
