// Polyline decoder: each class's above-threshold region thinned to a skeleton,
// traced into chains (none dropped), stitched across gaps, then paths shorter than
// min_chain_len dropped and the rest simplified (open Douglas-Peucker). The score is
// the mean probability at the simplified vertices, read at the vertices clipped into
// [0, orig_w - 1] x [0, orig_h - 1]; the points themselves stay unclipped.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "trevok/decode/chain.h"
#include "trevok/decode/prob_map.h"

namespace trevok::decode {

struct PolylineFound {
  int64_t class_index;
  Chain points;
  double score;
};

// The defaults are the decoder's own; the Python module takes them from here.
struct PolylineSettings {
  int64_t orig_h = 0, orig_w = 0;
  double gap_bridge = 16.0;
  double max_turn_deg = 35.0;
  int64_t tangent_k = 5;
  double min_chain_len = 5;  // a whole number of pixels
  double dp_epsilon = 1.5;
};

// The lines of class c from its skeleton (CV_8UC1, > 0 on the skeleton), appended to `out`.
template <typename T>
void polylines_from_skeleton(const ProbMap<T>& map, int64_t c, const cv::Mat& skel,
                             const PolylineSettings& s, std::vector<PolylineFound>& out);

// The whole decoder with the Zhang-Suen thinning of thinning.h.
template <typename T>
std::vector<PolylineFound> decode_polylines(const ProbMap<T>& map, int64_t n_classes, double thresh,
                                            const PolylineSettings& s);

}  // namespace trevok::decode
