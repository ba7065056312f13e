// The CVAT merge: two inputs (the input cut at its first NUL byte) read, their shared
// names and labels merged, and the merged text written; that text must read back with
// every image, in order.
#include <cstdlib>
#include <exception>
#include <string_view>

#include "fuzz_support.h"
#include "trevok/formats/cvat_merge.h"

using namespace trevok::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = std::min(all.find('\0'), all.size());
  const std::string_view second = cut < all.size() ? all.substr(cut + 1) : std::string_view();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(all.data());
  const std::string a = trevok::fuzz::input_file("a.xml", bytes, cut);
  const std::string b = trevok::fuzz::input_file("b.xml", bytes + all.size() - second.size(), second.size());
  std::string text;
  std::vector<std::string> names;
  try {
    const CvatMergeInput in_a = read_cvat_merge_input(a), in_b = read_cvat_merge_input(b);
    names = cvat_image_names(in_a.images);
    const std::vector<std::string> names_b = cvat_image_names(in_b.images);
    cvat_shared_images({{a, cvat_image_keys(in_a.images)}, {b, cvat_image_keys(in_b.images)}});
    names.insert(names.end(), names_b.begin(), names_b.end());
    cvat_child_tag_counts(in_a.images);
    const CvatElements labels = cvat_merge_labels({&in_a.labels, &in_b.labels});
    text = cvat_merged_text({&in_a.images, &in_b.images}, labels);
  } catch (const std::exception&) {
    return 0;  // refused input, or a text XML cannot hold
  }
  const std::string merged = trevok::fuzz::input_file(
      "merged.xml", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  try {
    if (cvat_image_names(read_cvat_merge_input(merged).images) != names) std::abort();
  } catch (const std::exception&) {
    std::abort();  // the merge wrote what it cannot read
  }
  return 0;
}
