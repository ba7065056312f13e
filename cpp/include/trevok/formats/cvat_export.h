// CVAT for Images 1.1 text of one prediction run.
//
// In: the images in document order, each with its shapes in list order. Labels
// are collected from every shape (kind Other included), listed once each, sorted
// by code point. Coordinates are written with two decimals, score texts as given.
// Out (pretty): the document with `<?xml version="1.0" ?>`, two blanks of indent
// per level, text-only elements on one line, empty elements as `<tag/>`, a line
// feed after every line. Compact: the same elements with no declaration and no
// whitespace between tags. Names, labels and texts are escaped; characters XML 1.0
// cannot hold throw XmlSyntaxError.
#pragma once

#include <string>
#include <vector>

#include "trevok/formats/detection_kind.h"

namespace trevok::formats {

// Shapes of kind Other are written nowhere; their labels are still listed.
struct CvatShape {
  DetectionKind kind = DetectionKind::Other;
  std::string label;
  std::string score;           // the score attribute's text
  std::vector<double> coords;  // box: x1 y1 x2 y2; polygon/polyline: x y ...; points: x y
};

struct CvatImage {
  std::string name;
  std::string width = "0";
  std::string height = "0";
  std::vector<CvatShape> shapes;
};

std::string cvat_text(const std::vector<CvatImage>& images, bool pretty = true);

// "x,y;x,y;..." with two decimals, from flat x y pairs.
void append_cvat_points(std::string& out, const double* xy, size_t n_points);

}  // namespace trevok::formats
