// LabelMe annotation files (one JSON object with `shapes` per image) into the
// image list: rectangles become boxes, polygons polygons, lines and linestrips
// polylines, points keypoints, true flags image tags. Values follow the
// interpreter's rules: truthiness, str() of labels and kinds, int() of sizes,
// float() of coordinates. Invalid JSON, non-LabelMe JSON, shapes without label or
// points and unsupported shapes are counted per reason; a size, coordinate, flags
// or shape value of the wrong kind throws (ValueError/TypeError) and ends the load.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "trevok/formats/image_list.h"

namespace trevok::formats {

// The annotation files of a dataset path: the file itself, else the folder's *.json.
std::vector<std::string> labelme_annotation_files(const std::string& path);

// Reads the files in order; an image's id is its file's position.
ImageList labelme_read_files(const std::vector<std::string>& files,
                             SkipCounts& skipped);

}  // namespace trevok::formats
