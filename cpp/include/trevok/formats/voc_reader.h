// Pascal VOC annotation files (one XML file per image, root `annotation`) into the
// image list: the file name, the size and one box per object with a name and a
// bndbox. Files that are not well-formed XML, XML of another root, objects without
// name/bndbox and boxes with a non-numeric corner are counted per reason. Entity
// references are never expanded and external entities never fetched.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "trevok/formats/image_list.h"

namespace trevok::formats {

// The annotation files of a dataset path: the file itself, else the *.xml entries
// of path/Annotations when that folder exists, else of path. Empty when none.
std::vector<std::string> voc_annotation_files(const std::string& path);

// Reads the files in order; an image's id is its file's position. A file that
// cannot be opened throws OSError.
ImageList voc_read_files(const std::vector<std::string>& files,
                         SkipCounts& skipped);

}  // namespace trevok::formats
