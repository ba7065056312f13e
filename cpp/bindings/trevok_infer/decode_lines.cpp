// Thinning, skeleton tracing, stitching, simplification and the polyline decoder.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "common/registry.h"
#include "decode_common.h"
#include "trevok/decode/decode_errors.h"
#include "trevok/decode/polylines.h"
#include "trevok/decode/simplify.h"
#include "trevok/decode/stitching.h"
#include "trevok/decode/thinning.h"
#include "trevok/decode/tracing.h"

namespace nb = nanobind;
using namespace trevok::bind::decode_glue;
namespace dec = trevok::decode;

namespace {

// Type 0 is the only value accepted, and it is also what THINNING_ZHANGSUEN holds in the submodule
// below, so both registered names lead here with the same check. The mask is viewed rather than
// copied, and the result goes into a separate Mat.
nb::object thinning(const Array& mask, int thinning_type) {
  if (thinning_type != 0) throw trevok::ValueError("only the Zhang-Suen thinning (type 0) is provided");
  cv::Mat src = mask_view(mask, "mask");
  cv::Mat out;
  {
    // The lock can be dropped because the thinning works on Mats alone; src points into the
    // array's memory, which the mask argument keeps alive. Building the NumPy array needs the lock
    // again, hence the inner block that ends before mat_to_numpy.
    nb::gil_scoped_release released;
    out = dec::thin_zhang_suen(src);
  }
  return mat_to_numpy(std::move(out));
}

nb::list trace(const Array& skel, double min_len) {
  cv::Mat src = mask_view(skel, "skeleton");
  // Declared outside the block so that the chains outlive it: they are traced without the lock and
  // turned into Python lists once it is held again.
  std::vector<dec::Chain> chains;
  {
    nb::gil_scoped_release released;
    chains = dec::trace_skeleton(src, min_len);
  }
  nb::list out;
  for (const auto& c : chains) out.append(chain_to_list(c));
  return out;
}

// The chain is copied out of Python, simplified and copied back, so the caller's own list is left
// as it was. The lock stays held throughout.
nb::list simplify(nb::handle chain, double epsilon) { return chain_to_list(dec::simplify_chain(to_chain(chain), epsilon)); }

std::pair<double, double> tangent(nb::handle chain, bool at_tail, int64_t k) {
  return dec::endpoint_tangent(to_chain(chain), at_tail, k);
}

nb::list stitch(nb::handle chains, double gap_bridge, double max_turn_deg, int64_t k) {
  // Both vectors hold core chains. The Python input is fully converted here, before the lock is
  // released, so the stitching touches no Python object.
  std::vector<dec::Chain> in = to_chains(chains), paths;
  {
    nb::gil_scoped_release released;
    paths = dec::stitch_chains(in, gap_bridge, max_turn_deg, k);
  }
  nb::list out;
  for (const auto& p : paths) out.append(chain_to_list(p));
  return out;
}

// Each class_index is a position in the caller's class list, so the label in a record is the very
// object the caller put there, whatever its type.
nb::list polylines_to_list(const std::vector<dec::PolylineFound>& found, const nb::list& classes) {
  nb::list out;
  for (const auto& f : found)
    out.append(shape_record("polyline", f.points, f.score, classes[static_cast<size_t>(f.class_index)]));
  return out;
}

dec::PolylineSettings settings(int64_t orig_h, int64_t orig_w, double gap_bridge, double max_turn_deg,
                               int64_t k, double min_chain_len, double dp_epsilon) {
  // The values are matched to the fields by position. Several neighbours are doubles, so swapping
  // two of them, such as gap_bridge and max_turn_deg, would still compile and quietly change the
  // decoding.
  return {orig_h, orig_w, gap_bridge, max_turn_deg, k, min_chain_len, dp_epsilon};
}

nb::list decode_polylines(const Array& probs, const nb::list& classes, int64_t orig_h, int64_t orig_w,
                          double thresh, double gap_bridge, double max_turn_deg, int64_t k,
                          double min_chain_len, double dp_epsilon) {
  // The class count is read here because the decoder runs without the interpreter lock and cannot
  // ask the Python list for it.
  const int64_t n = static_cast<int64_t>(nb::len(classes));
  const auto s = settings(orig_h, orig_w, gap_bridge, max_turn_deg, k, min_chain_len, dp_epsilon);
  std::vector<dec::PolylineFound> found;
  // The lambda is compiled for both float and double maps, and with_map deduces a single return
  // type from the two calls. The real result leaves through found, and the 0 is only a
  // placeholder.
  with_map(probs, [&](auto map) {
    nb::gil_scoped_release released;
    found = dec::decode_polylines(map, n, thresh, s);
    return 0;
  });
  return polylines_to_list(found, classes);
}

// The same steps after thinning, for a skeleton of class c made elsewhere.
nb::list polylines_from_skeleton(const Array& probs, const nb::list& classes, int64_t c, const Array& skel,
                                 int64_t orig_h, int64_t orig_w, double gap_bridge, double max_turn_deg,
                                 int64_t k, double min_chain_len, double dp_epsilon) {
  cv::Mat sk = mask_view(skel, "skeleton");
  const auto s = settings(orig_h, orig_w, gap_bridge, max_turn_deg, k, min_chain_len, dp_epsilon);
  std::vector<dec::PolylineFound> found;
  with_map(probs, [&](auto map) {
    dec::check_map(map, 0);
    // A negative c is handed over as map.classes, one past the last valid index: with 3 classes,
    // -1 becomes 3. It is therefore not treated as counting from the end, as a Python index would
    // be.
    dec::py_index(c < 0 ? map.classes : c, map.classes, 0);
    // Skeleton and map are read at the same pixel positions, so their sizes must agree before the
    // tracing starts.
    if (sk.rows != map.rows || sk.cols != map.cols)
      throw trevok::ValueError("skeleton and probability map differ in size");
    nb::gil_scoped_release released;
    dec::polylines_from_skeleton(map, c, sk, s, found);
    return 0;
  });
  return polylines_to_list(found, classes);
}

}  // namespace

TREVOK_BINDING(bind_decode_lines) {
  m.def("decode_thinning", &thinning, nb::arg("mask"), nb::arg("thinning_type") = 0);
  m.def("decode_trace", &trace, nb::arg("skel"), nb::arg("min_len"));
  m.def("decode_simplify", &simplify, nb::arg("chain"), nb::arg("epsilon"));
  m.def("decode_endpoint_tangent", &tangent, nb::arg("chain"), nb::arg("at_tail"), nb::arg("k"));
  m.def("decode_stitch", &stitch, nb::arg("chains"), nb::arg("gap_bridge"), nb::arg("max_turn_deg"), nb::arg("k"));
  m.def("decode_polylines", &decode_polylines, nb::arg("probs"), nb::arg("classes"), nb::arg("orig_h"),
        nb::arg("orig_w"), nb::arg("thresh"), nb::arg("gap_bridge"), nb::arg("max_turn_deg"), nb::arg("k"),
        nb::arg("min_chain_len"), nb::arg("dp_epsilon"));
  m.def("decode_polylines_from_skeleton", &polylines_from_skeleton, nb::arg("probs"), nb::arg("classes"),
        nb::arg("c"), nb::arg("skel"), nb::arg("orig_h"), nb::arg("orig_w"), nb::arg("gap_bridge"),
        nb::arg("max_turn_deg"), nb::arg("k"), nb::arg("min_chain_len"), nb::arg("dp_epsilon"));

  // The polyline decoder's default settings, under the names the Python module gives them.
  m.def("decode_polyline_settings", [] {
    // A default-constructed struct supplies the values, so Python sees the core's own defaults and
    // there is no second copy to keep in step.
    const dec::PolylineSettings s;
    nb::dict d;
    // Converted so that Python receives an int; a value of 8.0 would arrive as 8.
    d["MIN_CHAIN_LEN"] = static_cast<int64_t>(s.min_chain_len);
    d["DP_EPSILON"] = s.dp_epsilon;
    d["POLYLINE_GAP_BRIDGE"] = s.gap_bridge;
    d["POLYLINE_MAX_TURN_DEG"] = s.max_turn_deg;
    d["POLYLINE_TANGENT_PIXELS"] = s.tangent_k;
    return d;
  });

  // The core's Zhang-Suen thinning (pixel for pixel OpenCV contrib's) under the
  // contrib module's own names: its presence is what the skeletonisation backend
  // probe looks for.
  nb::module_ ximgproc = m.def_submodule("ximgproc", "Zhang-Suen thinning, as OpenCV contrib's ximgproc gives it");
  ximgproc.attr("THINNING_ZHANGSUEN") = 0;
  // The same function as decode_thinning, with the argument names src and thinningType so that
  // keyword calls written for the contrib module work.
  ximgproc.def("thinning", &thinning, nb::arg("src"), nb::arg("thinningType") = 0);
}
