#include "trevok/samples/read_image.h"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <string>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/image/declared_size.h"

namespace trevok::samples {

// The file's bytes are decoded from memory: OpenCV never opens a path itself, so
// any file name the system can open works, whatever its encoding. Only a regular
// file is read, so a FIFO or a device named like an image cannot stall or flood it.
cv::Mat read_image(const std::string& path) {
  std::string bytes;
  try {
    bytes = formats::read_file(path);
  } catch (const OSError&) {
    return cv::Mat();
  }
  // No decoder takes a file beyond what one OpenCV buffer can hold.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return cv::Mat();
  // A header claiming more pixels than the limit is refused before the decoder allocates them.
  if (image::over_pixel_limit(bytes)) return cv::Mat();
  return cv::imdecode(cv::_InputArray(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())),
                      cv::IMREAD_COLOR);
}

}  // namespace trevok::samples
