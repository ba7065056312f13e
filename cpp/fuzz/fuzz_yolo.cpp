// YOLO label files and image list files. The first byte picks the reading
// settings (pose, the image size); the rest is the file.
#include <sys/stat.h>

#include <exception>

#include "fuzz_support.h"
#include "trevok/formats/yolo_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trevok::formats;
  trevok::fuzz::Bytes in{data, size};
  const std::uint8_t mode = in.byte();
  const std::string& root = trevok::fuzz::scratch_folder();
  ::mkdir((root + "/labels").c_str(), 0700);
  trevok::fuzz::input_file("labels/a.txt", in.data, in.size);
  const std::string list = trevok::fuzz::input_file("list.txt", in.data, in.size);

  YoloReadSpec spec;
  spec.names = {{0, "a"}, {1, "b"}, {7, "seven"}, {-1, "minus"}};
  spec.pose = mode & 1;
  spec.label_roots = {root};
  spec.abs_img_dir = mode & 2 ? root : std::string();
  const std::int64_t side = mode >> 2;
  trevok::formats::SkipCounts skipped;
  try {
    yolo_read_images({root + "/images/a.jpg"}, {ImageSize(std::make_pair(side, side + 1))}, spec, skipped);
  } catch (const std::exception&) {
  }
  try {
    yolo_source_images(list, root, {".jpg", ".png"});
  } catch (const std::exception&) {
  }
  return 0;
}
