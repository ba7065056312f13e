// COCO JSON documents, with images that have and have no size on disk. Each one is
// also read with its annotations parsed one element at a time, which must give the
// same outcome as the document parsed whole.
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "fuzz_support.h"
#include "trevok/formats/coco_reader.h"

namespace {

using trevok::formats::CocoResult;

// What a read gave, to compare two reads of one document: the error, or the counts.
std::string outcome(const std::string& json, std::size_t run_bytes) {
  auto size_of = [](const std::string& name) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (name.size() % 2) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(name.size()), std::int64_t{7});
  };
  std::size_t reports = 0;
  try {
    const CocoResult r = trevok::formats::read_coco_text(
        json, size_of, [&](trevok::formats::ImageList&, const std::vector<std::size_t>&) { ++reports; }, run_bytes);
    std::string out;
    for (const auto& im : r.list.images) {
      out += im.id + "|" + im.name + "|" + std::to_string(im.width) + "|" + std::to_string(im.height) + "|" +
             std::to_string(im.bboxes.size()) + "|" + std::to_string(im.polygons.size()) + "|" +
             std::to_string(im.polylines.size()) + "|" + std::to_string(im.keypoints.size()) + "|" +
             std::to_string(im.tags.size()) + "|" + std::to_string(im.points.size()) + "\n";
    }
    for (const auto& l : r.list.labels) out += l + "\n";
    for (const auto& [reason, n] : r.skipped) out += reason + std::to_string(n) + "\n";
    return out;
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + ": " + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  if (outcome(json, std::size_t(-1)) != outcome(json, 1)) std::abort();
  return 0;
}
