// COCO JSON documents, with images that have and have no size on disk.
#include <exception>

#include "fuzz_support.h"
#include "trevok/formats/coco_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  auto size_of = [](const std::string& name) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (name.size() % 2) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(name.size()), std::int64_t{7});
  };
  std::size_t reports = 0;
  try {
    trevok::formats::read_coco_text(json, size_of,
                                    [&](trevok::formats::ImageList&, const std::vector<std::size_t>&) { ++reports; });
  } catch (const std::exception&) {
  }
  return 0;
}
