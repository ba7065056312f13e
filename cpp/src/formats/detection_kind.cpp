#include "trevok/formats/detection_kind.h"

namespace trevok::formats {

DetectionKind detection_kind(std::string_view type) {
  if (type == "polygon") return DetectionKind::Polygon;
  if (type == "bbox") return DetectionKind::Box;
  if (type == "polyline") return DetectionKind::Polyline;
  if (type == "keypoint") return DetectionKind::Keypoint;
  if (type == "tag") return DetectionKind::Tag;
  return DetectionKind::Other;
}

}  // namespace trevok::formats
