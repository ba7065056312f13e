// The decoders on small maps with settings taken from the input: the first bytes
// give the map's shape and the settings, the rest its probabilities (a byte each,
// repeated to fill the map). Stitching also runs on chains read from the bytes.
#include <exception>
#include <vector>

#include "fuzz_support.h"
#include "trevok/decode/keypoints.h"
#include "trevok/decode/polygons.h"
#include "trevok/decode/polylines.h"
#include "trevok/decode/stitching.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trevok::decode;
  trevok::fuzz::Bytes in{data, size};
  const int64_t classes = 1 + in.byte() % 3, rows = 1 + in.byte() % 48, cols = 1 + in.byte() % 48;
  const int64_t n_classes = in.byte() % (classes + 1);
  const double thresh = in.in(-0.1, 1.1);
  PolylineSettings s;
  s.orig_h = 1 + in.byte() % 96;
  s.orig_w = 1 + in.byte() % 96;
  // Gaps from none to far beyond the map, turns from straight to any.
  const std::uint8_t g = in.byte();
  s.gap_bridge = g < 240 ? g / 2.0 - 8.0 : (g == 255 ? 1e300 : 1e6);
  s.max_turn_deg = in.in(-10.0, 400.0);
  s.tangent_k = in.byte() % 12 - 2;
  s.min_chain_len = in.in(0.0, 20.0);
  s.dp_epsilon = in.in(0.0, 4.0);
  const double min_area = in.in(0.0, 40.0), eps_ratio = in.in(0.0, 0.1);
  const double scale_x = in.in(0.0, 4.0), scale_y = in.in(0.0, 4.0), nms = in.in(0.0, 20.0);

  std::vector<float> values(static_cast<size_t>(classes * rows * cols), 0.0f);
  for (size_t i = 0; i < values.size() && in.size; ++i) values[i] = in.data[i % in.size] / 255.0f;
  const ProbMap<float> map{values.data(), classes, rows, cols};
  try {
    decode_polygons(map, n_classes, s.orig_h, s.orig_w, thresh, min_area, eps_ratio);
  } catch (const std::exception&) {
  }
  try {
    decode_keypoints(map, n_classes, scale_x, scale_y, thresh, nms);
  } catch (const std::exception&) {
  }
  try {
    decode_polylines(map, n_classes, thresh, s);
  } catch (const std::exception&) {
  }

  std::vector<Chain> chains;
  for (size_t i = 0; i + 4 <= in.size && chains.size() < 256; i += 4) {
    Chain c{{in.data[i] % 64, in.data[i + 1] % 64}};
    for (int k = 0; k < in.data[i + 2] % 4; ++k) c.emplace_back(c.back().x + in.data[i + 3] % 5 - 2, c.back().y + k - 1);
    chains.push_back(std::move(c));
  }
  try {
    stitch_chains(chains, s.gap_bridge, s.max_turn_deg, s.tangent_k);
  } catch (const std::exception&) {
  }
  return 0;
}
