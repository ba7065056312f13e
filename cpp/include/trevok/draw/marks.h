// Detection records turned into the marks annotate_in_place draws.
//
// A DetectionSource hands over one field of one record at a time (the Python
// binding reads them from its list of dicts); read_marks asks for them pass by
// pass in drawing order, so a faulty record fails where the pass that draws it
// reaches it: every record's kind and every polygon's vertices and colour, then
// boxes (corners, colour, label), polylines (points; colour and label only when
// there are points), keypoints (centre, colour), tags (label, colour) and last
// the polygons' labels. Records of other kinds are not read further. A polygon
// without vertices draws nothing; its label sits at label_anchor of its vertices. Labels missing from the colour map get the style's missing colour.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "trevok/draw/annotate.h"
#include "trevok/draw/score_label.h"
#include "trevok/draw/style.h"
#include "trevok/formats/detection_kind.h"

namespace trevok::draw {

class DetectionSource {
 public:
  virtual ~DetectionSource() = default;
  virtual std::size_t size() const = 0;
  virtual formats::DetectionKind kind(std::size_t i) = 0;
  // Vertices or points as truncated pixels; `exact`, when given, gets them before
  // truncation.
  virtual std::vector<cv::Point> points(std::size_t i, std::vector<cv::Point2d>* exact) = 0;
  virtual std::pair<cv::Point, cv::Point> box(std::size_t i) = 0;
  virtual cv::Point keypoint(std::size_t i) = 0;
  // The colour map's colour for the record's label; nothing when it has none.
  virtual std::optional<cv::Scalar> color(std::size_t i) = 0;
  virtual ScoreLabel score_label(std::size_t i) = 0;
};

std::vector<Mark> read_marks(DetectionSource& source, const DrawStyle& style = {});

// A polygon label's place: the mean of the exact vertices (summed in order), truncated.
cv::Point label_anchor(const std::vector<cv::Point2d>& vertices, const DrawStyle& style = {});

// Mean of `values`: a plain running sum, or Neumaier's compensated sum (see
// DrawStyle::compensated_mean). Empty: 0.
double vertex_mean(const std::vector<double>& values, bool compensated);

// Pixel positions are refused beyond this distance from the origin.
constexpr long long kPixelLimit = 1LL << 30;

// int(v) as a pixel position: truncated toward zero; NaN, the infinities and values
// beyond kPixelLimit throw ValueError.
int pixel_position(double v);

}  // namespace trevok::draw
