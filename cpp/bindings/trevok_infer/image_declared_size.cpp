// The size an image file's header declares and the pixel limit on it, for every reader
// in Python that takes an image a user names.
#include <nanobind/nanobind.h>

#include <string_view>

#include "common/registry.h"
#include "trevok/image/declared_size.h"

namespace nb = nanobind;

namespace {

// (width, height) of what `read` finds in the bytes, read without the GIL, or None.
nb::object size_of(const nb::bytes& data, std::optional<trevok::image::PixelSize> (*read)(std::string_view)) {
  const std::string_view b(data.c_str(), data.size());
  std::optional<trevok::image::PixelSize> size;
  {
    nb::gil_scoped_release unlocked;
    size = read(b);
  }
  if (!size) return nb::none();
  return nb::make_tuple(size->width, size->height);
}

}  // namespace

TREVOK_BINDING(bind_image_declared_size) {
  m.attr("IMAGE_MAX_PIXELS") = trevok::image::kMaxImagePixels;

  m.def(
      "image_declared_size",
      [](const nb::bytes& head) { return size_of(head, &trevok::image::declared_size); },
      nb::arg("head"), "(width, height) the image header in `head` declares, or None when it tells none.");

  m.def(
      "image_over_pixel_limit",
      [](const nb::bytes& data) { return size_of(data, &trevok::image::over_pixel_limit); },
      nb::arg("data"),
      "(width, height) the image file's bytes declare when that is more than IMAGE_MAX_PIXELS, else None.");
}
