// Reading Detection records (string-keyed mappings) from Python into core values,
// with the errors the interpreter itself would raise: KeyError for a missing key,
// TypeError for a value of the wrong kind, ValueError for a wrong length.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "trevok/draw/marks.h"
#include "trevok/errors.h"
#include "trevok/formats/detection_kind.h"

namespace trevok::bind {

namespace nb = nanobind;

// Interned key objects, made once and kept for the life of the process.
inline PyObject* key_object(const char* name) { return PyUnicode_InternFromString(name); }

struct DetectionKeys {
  PyObject* type = key_object("type");
  PyObject* label = key_object("label");
  PyObject* score = key_object("score");
  PyObject* box = key_object("box");
  PyObject* points = key_object("points");
  PyObject* x = key_object("x");
  PyObject* y = key_object("y");
  PyObject* width = key_object("width");
  PyObject* height = key_object("height");
  PyObject* get = key_object("get");
};

inline const DetectionKeys& keys() {
  static const DetectionKeys k;
  return k;
}

// mapping[key]; a plain dict is read directly.
inline nb::object item(nb::handle mapping, PyObject* key) {
  PyObject* m = mapping.ptr();
  if (PyDict_CheckExact(m)) {
    PyObject* v = PyDict_GetItemWithError(m, key);
    if (v) return nb::borrow(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw nb::python_error();
  }
  PyObject* v = PyObject_GetItem(m, key);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// mapping.get(key, fallback) (borrowed fallback).
inline nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
  PyObject* m = mapping.ptr();
  if (PyDict_CheckExact(m)) {
    PyObject* v = PyDict_GetItemWithError(m, key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
  }
  PyObject* v = PyObject_CallMethodObjArgs(m, keys().get, key.ptr(), fallback.ptr(), nullptr);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// float(value) for anything real: float, int, NumPy scalars.
inline double real(nb::handle h) {
  PyObject* o = h.ptr();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// int(value) as a pixel position (draw::pixel_position); integers too large for a
// double keep their exact text in the refusal.
inline int pixel(nb::handle h) {
  PyObject* o = h.ptr();
  if (!PyLong_Check(o)) return trevok::draw::pixel_position(real(h));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow || v > trevok::draw::kPixelLimit || v < -trevok::draw::kPixelLimit) {
    nb::str shown = nb::repr(h);
    throw ValueError("pixel coordinate " + std::string(shown.c_str()) + " is out of range");
  }
  return static_cast<int>(v);
}

// A sequence, kept alive by the returned object (list or tuple).
inline nb::object sequence(nb::handle h) {
  PyObject* o = h.ptr();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return nb::borrow(o);
  PyObject* s = PySequence_Fast(o, "not iterable");
  if (!s) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    throw TypeError("cannot unpack non-iterable " + std::string(Py_TYPE(o)->tp_name) + " object");
  }
  return nb::steal(s);
}

inline Py_ssize_t seq_size(nb::handle s) { return PySequence_Fast_GET_SIZE(s.ptr()); }
inline PyObject* seq_item(nb::handle s, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(s.ptr(), i); }

// Unpacking into exactly `want` names, as `a, b = value` checks it.
inline void expect_length(Py_ssize_t got, Py_ssize_t want) {
  if (got < want)
    throw ValueError("not enough values to unpack (expected " + std::to_string(want) + ", got " +
                     std::to_string(got) + ")");
  if (got > want) throw ValueError("too many values to unpack (expected " + std::to_string(want) + ")");
}

// pair[0] and pair[1] of one point.
inline std::pair<nb::object, nb::object> pair_items(nb::handle p) {
  PyObject* o = p.ptr();
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n < 2) {
      PyErr_SetString(PyExc_IndexError, PyTuple_CheckExact(o) ? "tuple index out of range"
                                                               : "list index out of range");
      throw nb::python_error();
    }
    return {nb::borrow(PySequence_Fast_GET_ITEM(o, 0)), nb::borrow(PySequence_Fast_GET_ITEM(o, 1))};
  }
  PyObject* a = PySequence_GetItem(o, 0);
  if (!a) throw nb::python_error();
  nb::object first = nb::steal(a);
  PyObject* b = PySequence_GetItem(o, 1);
  if (!b) throw nb::python_error();
  return {first, nb::steal(b)};
}

// The kind a record's "type" value names; anything but a known text is Other.
inline formats::DetectionKind detection_kind_of(nb::handle type) {
  PyObject* t = type.ptr();
  if (!PyUnicode_Check(t)) return formats::DetectionKind::Other;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(t, &n);
  if (!text) {  // a lone surrogate names no kind
    PyErr_Clear();
    return formats::DetectionKind::Other;
  }
  return formats::detection_kind(std::string_view(text, static_cast<size_t>(n)));
}

// How a point list's items are taken apart: `x, y = point` (exactly two values) or
// point[0], point[1] (any longer sequence too).
enum class PointForm { Unpacked, Indexed };

// Calls fn(x, y) for every point of a sequence of points; the one reader of point
// lists for every binding.
template <class Fn>
void each_point(nb::handle points, PointForm form, Fn&& fn) {
  nb::object pts = sequence(points);
  const Py_ssize_t n = seq_size(pts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (form == PointForm::Unpacked) {
      nb::object pair = sequence(seq_item(pts, i));
      expect_length(seq_size(pair), 2);
      fn(nb::handle(seq_item(pair, 0)), nb::handle(seq_item(pair, 1)));
    } else {
      auto [x, y] = pair_items(seq_item(pts, i));
      fn(nb::handle(x), nb::handle(y));
    }
  }
}

// The UTF-8 bytes of a str (a copy).
inline std::string utf8(nb::handle h) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<size_t>(n));
}

// str(value).
inline std::string str_of(nb::handle h) {
  if (PyUnicode_CheckExact(h.ptr())) return utf8(h);
  PyObject* s = PyObject_Str(h.ptr());
  if (!s) throw nb::python_error();
  nb::object text = nb::steal(s);
  return utf8(text);
}

// format(value, spec).
inline std::string formatted(nb::handle h, const char* spec) {
  nb::str format_spec(spec);
  PyObject* s = PyObject_Format(h.ptr(), format_spec.ptr());
  if (!s) throw nb::python_error();
  nb::object text = nb::steal(s);
  return utf8(text);
}

}  // namespace trevok::bind
