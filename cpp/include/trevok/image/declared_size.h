// The pixel size an image file declares in its header, read before anything is decoded,
// and the one limit on it: a file that claims more pixels than `kMaxImagePixels` is
// refused before a decoder allocates its frame, so a few kilobytes claiming 65500 x 65500
// cannot take gigabytes. The formats read here are those OpenCV decodes whose header
// states the size at a fixed or walkable place; for any other format (AVIF, OpenEXR, a
// TIFF whose first directory lies beyond the bytes given) the size is unknown here and
// the decoder's own limits apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace trevok::image {

// The most pixels (width x height) an image may declare to be decoded: 2^27, for example
// 11585 x 11585 or 16384 x 8192, which is 384 MiB as 8-bit BGR. A 100-megapixel camera
// frame (11648 x 8736) fits; Pillow's own decompression-bomb refusal begins above it.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 27;

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The width and height the header of `bytes` declares, for PNG (IHDR), JPEG (the first
// SOFn frame header), BMP, WebP (VP8, VP8L, VP8X), TIFF and BigTIFF (the first directory),
// GIF, Netpbm (P1-P7, PF, Pf), Sun raster, Radiance HDR and JPEG 2000 (JP2 and raw
// codestream). Nothing when the format is none of these, the header is cut short or
// malformed, or it leaves the size to a later part of the file (a JPEG height of 0).
// Values beyond the int64 range are clamped to its maximum.
std::optional<PixelSize> declared_size(std::string_view bytes);

// True when width x height is at most kMaxImagePixels (no overflow for any values);
// a non-positive side counts as within the limit, the decoder refuses it itself.
bool within_pixel_limit(std::int64_t width, std::int64_t height);

// The declared size of `bytes` when it exceeds kMaxImagePixels, else nothing.
std::optional<PixelSize> over_pixel_limit(std::string_view bytes);

}  // namespace trevok::image
