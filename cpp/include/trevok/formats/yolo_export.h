// Writing one split of a YOLO training dataset: every image copied under a flat,
// collision-free file name into images/, its normalised label lines into
// labels/<stem>.txt. Images with a zero size or without a source file are
// skipped (no copy, no label file) and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trevok/formats/image_list.h"

namespace trevok::formats {

// The image name as one file name: "\" as "/", ":" removed, outer "/" stripped,
// inner "/" as "_".
std::string flat_name(std::string_view name);

// One entry of the exported kind: its class id (negative: not a class) and its
// coordinates in pixels, xtl ytl xbr ybr for a box, x1 y1 x2 y2 ... for a polygon.
struct ExportEntry {
  std::int64_t class_id = -1;
  std::vector<double> coords;
};

struct ExportImage {
  std::string name;  // joined onto the image folder to find the source
  double width = 0;
  double height = 0;
  std::vector<ExportEntry> entries;
};

// Skipped are images of width or height 0 ("images with zero width or height") and
// images without a regular file at img_dir/name ("images whose source file is missing").
struct ExportSplitCounts {
  std::int64_t written = 0;  // images copied with their label file
  SkipCounts skipped;
};

// The label text of one image: one line per kept entry, "\n" between lines.
// Boxes are clamped to the image and dropped without area; polygons of fewer
// than 3 points are dropped, their points normalised and clamped to [0, 1].
std::string yolo_label_text(const ExportImage& image, bool polygon);

// Recreates images_dir and labels_dir empty and writes the split's images.
ExportSplitCounts yolo_export_split(const std::vector<ExportImage>& images, bool polygon,
                                    const std::string& img_dir, const std::string& images_dir,
                                    const std::string& labels_dir);

}  // namespace trevok::formats
