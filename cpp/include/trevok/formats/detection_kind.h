// The kind of a Detection record, by its "type" text: "polygon", "bbox",
// "polyline", "keypoint" or "tag"; any other text (or no text) is Other. Drawing
// and the CVAT export both decide by it.
#pragma once

#include <array>
#include <string_view>

namespace trevok::formats {

enum class DetectionKind { Other, Polygon, Box, Polyline, Keypoint, Tag };

// One row per annotation kind: its "type" text and the image-record list holding it.
struct KindRow {
  DetectionKind kind;
  const char* type;
  const char* list_key;
};

// Every annotation kind, in head order; a new kind is a row here.
inline constexpr std::array<KindRow, 5> kKinds = {{
    {DetectionKind::Box, "bbox", "bboxes"},
    {DetectionKind::Polygon, "polygon", "polygons"},
    {DetectionKind::Keypoint, "keypoint", "keypoints"},
    {DetectionKind::Polyline, "polyline", "polylines"},
    {DetectionKind::Tag, "tag", "tags"},
}};

DetectionKind detection_kind(std::string_view type);

}  // namespace trevok::formats
