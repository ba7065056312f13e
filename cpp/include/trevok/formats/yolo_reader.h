// The YOLO dataset reader's work on disk: finding the images of each source,
// finding each image's label file and reading its lines into boxes and polygons.
//
// The description (data.yaml) and the image sizes come from the caller. Label
// lines are "class cx cy w h" (a box) or "class x1 y1 x2 y2 x3 y3 ..." (a polygon)
// in coordinates normalised to the image; a line is dropped and counted when a
// value is not a finite number, its class has no name, its layout is not a box or
// polygon, or a coordinate lies more than coord_tol outside [0, 1]; the rest is
// clamped to [0, 1] and scaled to pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "trevok/formats/image_list.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

// The image paths (absolute, normalised, with an extension of image_exts after
// lower-casing) of one source: a folder walked recursively, or a list file (name
// ending ".txt") whose relative lines join onto base. nullopt for any other source.
// A list file that is not UTF-8 throws ValueError.
std::optional<std::vector<std::string>> yolo_source_images(const std::string& source,
                                                           const std::string& base,
                                                           const std::vector<std::string>& image_exts);

// The label file of an image: the innermost "images" folder swapped for "labels",
// then beside the image, then (allow_flat) roots[i]/labels/<stem>.txt; the first
// that is a regular file, or nullopt.
std::optional<std::string> yolo_label_path(const std::string& img_path,
                                           const std::vector<std::string>& roots, bool allow_flat);

struct YoloReadSpec {
  std::unordered_map<std::int64_t, std::string, text::IntKeyHash> names;  // class id -> name
  bool pose = false;                                    // kpt_shape given: only boxes
  double coord_tol = 0.01;
  std::vector<std::string> label_roots;                 // flat labels/ fallbacks
  std::string abs_img_dir;                              // empty: names stay absolute
};

// Size of one discovered image, or nullopt when it could not be opened.
using ImageSize = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Builds the image list from the discovered paths (sorted; an image's id is its
// position) and their sizes; adds the skip counts per reason to `skipped`.
ImageList yolo_read_images(const std::vector<std::string>& paths, const std::vector<ImageSize>& sizes,
                           const YoloReadSpec& spec, SkipCounts& skipped);

}  // namespace trevok::formats
