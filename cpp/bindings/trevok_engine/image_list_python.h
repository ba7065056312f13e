// The core's image list as Python records: a list of ImageRecord dicts (keys id,
// name, width, height, bboxes, polygons, polylines, keypoints, tags) and the
// sorted label list. Points are (x, y) tuples of floats; each label text is one
// shared str object. Each image's core storage is released once converted; the
// cyclic collector is paused while the records are built and never sees the pairs,
// the point lists or the polygon and polyline entries that hold them.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "trevok/formats/image_list.h"
#include "trevok/formats/image_stream.h"

namespace trevok::bind {

// Texts from the file system keep undecodable bytes as "surrogateescape" does;
// texts from JSON, or from any str, hold lone surrogates in their three-byte form
// ("surrogatepass"), which every str survives both ways.
enum class TextBytes { FileSystem, Surrogates };

namespace detail {

inline PyObject* check(PyObject* o) {
  if (!o) throw nanobind::python_error();
  return o;
}

inline PyObject* utf8(const std::string& s, TextBytes bytes = TextBytes::FileSystem) {
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()),
                                    bytes == TextBytes::Surrogates ? "surrogatepass" : "surrogateescape"));
}

struct Keys {
  PyObject *id, *name, *width, *height, *bboxes, *polygons, *polylines, *keypoints, *tags;
  PyObject *label, *xtl, *ytl, *xbr, *ybr, *points, *x, *y;
  Keys() {
    auto k = [](const char* s) { return check(PyUnicode_InternFromString(s)); };
    id = k("id"), name = k("name"), width = k("width"), height = k("height"), bboxes = k("bboxes");
    polygons = k("polygons"), polylines = k("polylines"), keypoints = k("keypoints"), tags = k("tags");
    label = k("label"), xtl = k("xtl"), ytl = k("ytl"), xbr = k("xbr"), ybr = k("ybr");
    points = k("points"), x = k("x"), y = k("y");
  }
};

// Sets d[key] = value and drops the reference to value.
inline void put(PyObject* d, PyObject* key, PyObject* value) {
  check(value);
  const int rc = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  if (rc != 0) throw nanobind::python_error();
}

inline PyObject* path_points(const formats::ImageEntry& im, const formats::PathEntry& e) {
  PyObject* list = check(PyList_New(e.count));
  for (std::uint32_t i = 0; i < e.count; ++i) {
    const formats::Point& p = im.points[e.first + i];
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
      Py_DECREF(list);
      throw nanobind::python_error();
    }
    PyTuple_SET_ITEM(pair, 0, PyFloat_FromDouble(p.x));
    PyTuple_SET_ITEM(pair, 1, PyFloat_FromDouble(p.y));
    // Two floats can never form a cycle: keep the pair out of the collector's
    // sight, as the collector itself would do on its first pass over it.
    PyObject_GC_UnTrack(pair);
    PyList_SET_ITEM(list, i, pair);
  }
  // Nor can a list of such pairs, unless a caller later puts into it something that
  // leads back to it; that one cycle would then outlive its last use, nothing worse.
  // Untracked, the collector does not walk the millions of pairs of a large dataset
  // again and again.
  PyObject_GC_UnTrack(list);
  return list;
}

struct GcPause {
  int was_enabled = PyGC_Disable();
  ~GcPause() {
    if (was_enabled) PyGC_Enable();
  }
};

}  // namespace detail

// Image records built image by image, for readers that hand their images over
// while they read; the collector stays paused while the builder lives.
class ImageRecords {
 public:
  explicit ImageRecords(TextBytes bytes = TextBytes::FileSystem)
      : bytes_(bytes), out_(nanobind::steal<nanobind::list>(detail::check(PyList_New(0)))) {}

  // Label texts with ids from `from` up, in id order (`from` is the count known so far).
  void add_labels(const std::vector<std::string>& texts, std::size_t from = 0) {
    for (std::size_t i = from; i < texts.size(); ++i) labels_.push_back(nanobind::steal(detail::utf8(texts[i], bytes_)));
  }
  std::size_t label_count() const { return labels_.size(); }

  // Appends the record of `im`, with its entries.
  void append(const formats::ImageEntry& im);

  // Adds entries to the lists of record `i`, after those it has.
  void extend(std::size_t i, const formats::ImageEntry& entries) { add_entries(nullptr, records_[i], entries, false); }

  std::size_t size() const { return records_.size(); }
  nanobind::list take() { return std::move(out_); }

 private:
  PyObject* label(formats::LabelId id) const {
    PyObject* o = labels_[id].ptr();
    Py_INCREF(o);
    return o;
  }

  static const detail::Keys& keys() {
    static const detail::Keys* keys = new detail::Keys();
    return *keys;
  }

  // A record's five entry lists (bboxes, polygons, polylines, keypoints, tags), borrowed.
  using Lists = std::array<PyObject*, 5>;

  // Fills the entry list `lst` with n items from make(i): when `fresh`, a new
  // list of that size stored as d[key], else appended to the list it holds.
  template <class Make>
  static void fill(PyObject*& lst, PyObject* d, PyObject* key, std::size_t n, bool fresh, Make make) {
    using detail::check;
    if (fresh) {
      lst = check(PyList_New(static_cast<Py_ssize_t>(n)));
      detail::put(d, key, lst);
      for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(lst, i, make(i).release().ptr());
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      nanobind::object e = make(i);
      if (PyList_Append(lst, e.ptr()) != 0) throw nanobind::python_error();
    }
  }

  void add_entries(PyObject* d, Lists& lists, const formats::ImageEntry& im, bool fresh);

  detail::GcPause pause_;
  TextBytes bytes_;
  std::vector<nanobind::object> labels_;
  nanobind::list out_;
  std::vector<Lists> records_;  // of each record in out_
};

inline void ImageRecords::append(const formats::ImageEntry& im) {
  using namespace detail;
  const Keys& k = keys();
  nanobind::object rec = nanobind::steal(check(PyDict_New()));
  PyObject* d = rec.ptr();
  put(d, k.id, utf8(im.id, bytes_));
  put(d, k.name, utf8(im.name, bytes_));
  put(d, k.width, PyLong_FromLongLong(im.width));
  put(d, k.height, PyLong_FromLongLong(im.height));
  Lists lists{};
  add_entries(d, lists, im, true);
  if (PyList_Append(out_.ptr(), d) != 0) throw nanobind::python_error();
  records_.push_back(lists);
}

inline void ImageRecords::add_entries(PyObject* d, Lists& lists, const formats::ImageEntry& im, bool fresh) {
  using namespace detail;
  const Keys& k = keys();
  auto entry = [](auto&&... fields) {
    nanobind::object e = nanobind::steal(check(PyDict_New()));
    (put(e.ptr(), fields.first, fields.second), ...);
    return e;
  };
  auto num = [](double v) { return PyFloat_FromDouble(v); };

  fill(lists[0], d, k.bboxes, im.bboxes.size(), fresh, [&](std::size_t i) {
    const auto& b = im.bboxes[i];
    return entry(std::pair{k.label, label(b.label)}, std::pair{k.xtl, num(b.xtl)}, std::pair{k.ytl, num(b.ytl)},
                 std::pair{k.xbr, num(b.xbr)}, std::pair{k.ybr, num(b.ybr)});
  });
  for (auto [slot, key, paths] : {std::tuple{1, k.polygons, &im.polygons}, std::tuple{2, k.polylines, &im.polylines}}) {
    fill(lists[slot], d, key, paths->size(), fresh, [&](std::size_t i) {
      const auto& p = (*paths)[i];
      nanobind::object e = entry(std::pair{k.label, label(p.label)}, std::pair{k.points, path_points(im, p)});
      // A text and an untracked point list: no cycle through this dict either. A dict
      // is tracked again by itself once a container is stored in it.
      PyObject_GC_UnTrack(e.ptr());
      return e;
    });
  }
  fill(lists[3], d, k.keypoints, im.keypoints.size(), fresh, [&](std::size_t i) {
    const auto& p = im.keypoints[i];
    return entry(std::pair{k.label, label(p.label)}, std::pair{k.x, num(p.x)}, std::pair{k.y, num(p.y)});
  });
  fill(lists[4], d, k.tags, im.tags.size(), fresh,
       [&](std::size_t i) { return entry(std::pair{k.label, label(im.tags[i])}); });
}

// A list of the image records; `list.images` is emptied as it goes.
inline nanobind::list images_to_python(formats::ImageList& list,
                                       TextBytes bytes = TextBytes::FileSystem) {
  ImageRecords records(bytes);
  records.add_labels(list.label_texts);
  for (formats::ImageEntry& im : list.images) {
    records.append(im);
    im = formats::ImageEntry();  // release this image's core storage now
  }
  list.images.clear();
  list.images.shrink_to_fit();
  return records.take();
}

// Runs `read(ready)` on a worker thread (formats::ImageStream) while this thread,
// holding the interpreter, turns the batches it hands over into records: reading
// and building overlap. Returns the records of every image, in order, and the list
// `read` returned, whose entries are taken. An error of `read` is raised here; the
// worker has always ended (joined without the interpreter's lock, which the
// reader's callbacks may take) before this returns, and the collector is paused
// only while the records are built.
template <class Read>
std::pair<nanobind::list, formats::ImageList> images_to_python_overlapped(
    Read read, TextBytes bytes = TextBytes::FileSystem) {
  ImageRecords records(bytes);
  formats::ImageStream stream{formats::ImageStream::Read(std::move(read))};
  struct Stop {
    formats::ImageStream& stream;
    ~Stop() {
      nanobind::gil_scoped_release release;
      stream.stop();
    }
  } stop{stream};

  for (;;) {
    formats::ImageBatch b;
    bool more = false;
    {
      nanobind::gil_scoped_release release;
      more = stream.next(b);
    }
    if (!more) break;
    records.add_labels(b.labels);
    for (const formats::ImageEntry& im : b.images) records.append(im);
    for (const auto& [i, entries] : b.more) records.extend(i, entries);
  }
  formats::ImageList last;
  {
    nanobind::gil_scoped_release release;
    last = stream.finish();  // the worker has ended: joining waits for nothing
  }
  records.add_labels(last.label_texts, records.label_count());
  const std::size_t sent = records.size();
  for (std::size_t i = 0; i < last.images.size(); ++i) {
    formats::ImageEntry& im = last.images[i];
    if (i >= sent) records.append(im);
    else if (im.has_entries()) records.extend(i, im);
    im = formats::ImageEntry();
  }
  last.images.clear();
  last.images.shrink_to_fit();
  return {records.take(), std::move(last)};
}

// The sorted label list.
inline nanobind::list labels_to_python(const formats::ImageList& list,
                                       TextBytes bytes = TextBytes::FileSystem) {
  nanobind::list out;
  for (const std::string& t : list.labels) out.append(nanobind::steal(detail::utf8(t, bytes)));
  return out;
}

}  // namespace trevok::bind
