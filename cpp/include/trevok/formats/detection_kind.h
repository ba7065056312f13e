// The kind of a Detection record, by its "type" text: "polygon", "bbox",
// "polyline", "keypoint" or "tag"; any other text (or no text) is Other. Drawing
// and the CVAT export both decide by it.
#pragma once

#include <string_view>

namespace trevok::formats {

enum class DetectionKind { Other, Polygon, Box, Polyline, Keypoint, Tag };

DetectionKind detection_kind(std::string_view type);

}  // namespace trevok::formats
