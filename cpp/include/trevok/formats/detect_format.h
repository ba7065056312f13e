// Dataset format detection from the path alone.
//
// sniff_xml reads only up to the root element's start tag: "cvat" for a root
// named annotations, "voc" for annotation, "" otherwise (also for XML that is
// broken before the root; a namespaced root never matches). sniff_json parses the
// whole file strictly (UTF-8, no byte-order mark): "labelme" for an object with
// "shapes", "coco" for one with "images" and "annotations", "" otherwise. Both let
// errors opening or reading the file pass as OSError.
//
// detect_format returns "cvat", "coco", "yolo", "voc" or "labelme"; it throws
// ValueError for an unrecognised file or folder (two-line messages) and
// an OSError(ENOENT) told "Dataset path not found: <path>" for a missing path.
#pragma once

#include <string>

namespace trevok::formats {

std::string sniff_xml(const std::string& path);
std::string sniff_json(const std::string& path);
std::string detect_format(const std::string& path);

}  // namespace trevok::formats
