// Conversions shared by the decode bindings: NumPy maps and masks in (no copy),
// pixel chains and Detection dicts out.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "trevok/decode/chain.h"
#include "trevok/decode/prob_map.h"
#include "trevok/errors.h"

namespace trevok::bind::decode_glue {

namespace nb = nanobind;
using Array = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;

inline bool is_float32(const Array& a) { return a.dtype() == nb::dtype<float>(); }
inline bool is_float64(const Array& a) { return a.dtype() == nb::dtype<double>(); }

// The probability map as a view; float32 and float64 are read in place.
template <typename T>
trevok::decode::ProbMap<T> map_view(const Array& a) {
  return {static_cast<const T*>(a.data()), static_cast<int64_t>(a.shape(0)),
          static_cast<int64_t>(a.shape(1)), static_cast<int64_t>(a.shape(2))};
}

inline void check_probs(const Array& a) {
  if (a.ndim() != 3)
    throw ValueError("probs must be a 3-D array (classes, rows, columns), got " + std::to_string(a.ndim()) +
                     " dimension(s)");
  if (!is_float32(a) && !is_float64(a)) throw TypeError("probs must hold 32-bit or 64-bit floats");
}

// Runs fn(ProbMap<float>) or fn(ProbMap<double>) by the map's type.
template <typename Fn>
auto with_map(const Array& a, Fn&& fn) {
  check_probs(a);
  if (is_float32(a)) return fn(map_view<float>(a));
  return fn(map_view<double>(a));
}

// A 2-D uint8 array as a Mat over the same memory (read only by the callers).
inline cv::Mat mask_view(const Array& a, const char* what) {
  if (a.ndim() != 2 || a.dtype() != nb::dtype<uint8_t>())
    throw ValueError(std::string(what) + " must be a 2-D uint8 array");
  if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX) throw ValueError(std::string(what) + " is too large");
  return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_8UC1,
                 const_cast<void*>(static_cast<const void*>(a.data())));
}

// A new NumPy uint8 array that owns `m`'s pixels.
nb::object mat_to_numpy(cv::Mat m);

trevok::decode::Chain to_chain(nb::handle seq);
std::vector<trevok::decode::Chain> to_chains(nb::handle seq);
nb::list chain_to_list(const trevok::decode::Chain& chain);  // [(x, y), ...] of ints
nb::list points_to_list(const trevok::decode::Chain& chain);  // [(x, y), ...] of floats

// A Detection with points: type, points (float pairs), score, label, in this order.
nb::dict shape_record(const char* type, const trevok::decode::Chain& points, double score, nb::handle label);

}  // namespace trevok::bind::decode_glue
