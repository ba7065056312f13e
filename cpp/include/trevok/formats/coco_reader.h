// COCO JSON into the canonical image list.
//
// One ImageEntry per image entry with a file_name and an id not seen before, in
// array order; annotations add boxes, polygons, polylines ("shape_type"
// "polyline"), keypoints (visibility > 0), tags ("shape_type" "tag", image-level
// "tags", or no geometry) to the image of their image_id. Ids are compared with
// the interpreter's dictionary-key rules (3 == 3.0, 3 != "3"); values are read
// with its truthiness, str(), float() and int(). Single bad items are counted
// per reason; an annotation whose values are not numbers keeps what it added.
//
// The document is read as Python's json reads it (text/json_python.h): NaN,
// infinities and long integers are numbers, and a text with a lone surrogate holds
// it in its three-byte form, so texts are to be decoded with "surrogatepass".
//
// Throws JsonSyntaxError for a file that is not UTF-8 JSON, OSError for an
// unreadable file, TypeError for a document of the wrong shape, and ValueError /
// TypeError for an image size that int() refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "trevok/errors.h"
#include "trevok/formats/image_list.h"

namespace trevok::formats {

// Malformed JSON or text that is not UTF-8; the caller words the error.
using trevok::JsonSyntaxError;

// The pixel size of the image stored under `name`, or nothing when it cannot be read.
using ImageSizeFn = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(const std::string& name)>;

struct CocoResult {
  ImageList list;     // labels: every label of every entry, sorted
  SkipCounts skipped; // reason -> count, in reason order
};

// The COCO file to read for `path`: the path itself unless it is a folder, else
// the first "*.json" entry that sniffs as COCO; ValueError
// "COCO: no COCO .json found in <path>" when there is none.
std::string coco_file_for(const std::string& path);

// Every COCO file of `path` in that order (the path itself unless it is a folder);
// the first is the one read. Same error as coco_file_for.
std::vector<std::string> coco_files_for(const std::string& path);

// Reads one COCO file. `size_of` is asked for images whose width or height is
// missing (pass an empty function to never ask). `ready`, when given, hears of
// the images once they are all read and then of the images annotations touched
// (see ImagesReady), on the reading thread.
CocoResult read_coco(const std::string& file, const ImageSizeFn& size_of, const ImagesReady& ready = {});

// Annotations are parsed about this many bytes of the document at a time, the
// categories and images first, so that the caller can use the first images while
// the rest is parsed.
constexpr std::size_t kCocoAnnotationRunBytes = std::size_t(1) << 20;

// The same for a COCO document held in memory.
CocoResult read_coco_text(std::string json, const ImageSizeFn& size_of, const ImagesReady& ready = {},
                          std::size_t annotation_run_bytes = kCocoAnnotationRunBytes);

}  // namespace trevok::formats
