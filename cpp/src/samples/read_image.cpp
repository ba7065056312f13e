#include "trevok/samples/read_image.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <memory>
#include <vector>

namespace trevok::samples {

namespace {

// The whole file, or false when it cannot be opened or read to its end.
bool read_bytes(const std::string& path, std::vector<uchar>& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  uchar chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  return !std::ferror(f.get());
}

}  // namespace

// The file's bytes are decoded from memory: OpenCV never opens a path itself, so
// any file name the system can open works, whatever its encoding.
cv::Mat read_image(const std::string& path) {
  std::vector<uchar> bytes;
  if (!read_bytes(path, bytes) || bytes.empty()) return cv::Mat();
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

}  // namespace trevok::samples
