// Conversions at the boundary of the readers and the export: path texts both
// ways as the interpreter encodes file names, the readers' skip counts, and the
// shape of the per-image-file readers (list the files, then read them all).
// Call with the GIL held.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "trevok_engine/image_list_python.h"
#include "trevok/formats/image_list.h"

namespace trevok::bind {

namespace nb = nanobind;

// A path or name text as the interpreter decodes file names (undecodable bytes
// become surrogates instead of failing).
inline nb::object fs_str(const std::string& bytes) {
  return nb::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// A str argument as the file-system bytes the interpreter would pass to open().
inline std::string fs_bytes(nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, not %s", Py_TYPE(text.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

inline std::vector<std::string> fs_bytes_list(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle item : seq) out.push_back(fs_bytes(item));
  return out;
}

// The skip counts of every reader as a plain dict reason -> count, in reason order.
inline nb::dict skip_counts(const formats::SkipCounts& skipped) {
  nb::dict out;
  for (const auto& [reason, count] : skipped) out[nb::str(reason.data(), reason.size())] = count;
  return out;
}

// The one file a finder picks for a dataset path, found without the GIL.
template <class Find>
nb::object found_file(nb::handle path, Find find) {
  const std::string p = fs_bytes(path);
  std::string found;
  {
    nb::gil_scoped_release release;
    found = find(p);
  }
  return fs_str(found);
}

// The annotation files of a dataset path, listed without the GIL.
template <class ListFiles>
nb::list annotation_files(nb::handle path, ListFiles list_files) {
  const std::string p = fs_bytes(path);
  std::vector<std::string> files;
  {
    nb::gil_scoped_release release;
    files = list_files(p);
  }
  nb::list out;
  for (const auto& f : files) out.append(fs_str(f));
  return out;
}

// (records, labels, skip counts) of reading the files without the GIL.
template <class ReadFiles>
nb::tuple read_annotation_files(nb::handle files, ReadFiles read_files) {
  const std::vector<std::string> paths = fs_bytes_list(files);
  formats::SkipCounts skipped;
  formats::ImageList list;
  {
    nb::gil_scoped_release release;
    list = read_files(paths, skipped);
  }
  return nb::make_tuple(images_to_python(list), labels_to_python(list), skip_counts(skipped));
}

}  // namespace trevok::bind
