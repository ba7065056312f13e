// One training image as 8-bit BGR pixels: the file's bytes are read and decoded from
// memory, so OpenCV never handles the name. `path` is the file system's own byte form
// of the name (any bytes, not necessarily UTF-8).
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace trevok::samples {

// The decoded image (3 channels, 8-bit, grey and 16-bit files converted), or an empty
// Mat when the file is missing, not a regular file, empty, unreadable, not decodable, or
// declares more pixels than image::kMaxImagePixels (refused before decoding).
// A file-system error leaves the image missing; a decoder's own
// error passes through.
cv::Mat read_image(const std::string& path);

}  // namespace trevok::samples
