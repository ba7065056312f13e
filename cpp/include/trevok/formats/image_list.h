// The canonical image list as the readers build it in the core.
//
// One ImageEntry per accepted image with the five entry lists; labels are indices
// into ImageList::label_texts so that a label is stored (and later turned into a
// Python text) once. Polygon and polyline points live in the image's point pool.
// `labels` is the reader's returned label list, already in code-point order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trevok::formats {

using LabelId = std::uint32_t;

struct Point {
  double x;
  double y;
};

struct BoxEntry {
  LabelId label;
  double xtl, ytl, xbr, ybr;
};

// A polygon or polyline: `count` points from `first` in the image's point pool.
struct PathEntry {
  LabelId label;
  std::uint32_t first;
  std::uint32_t count;
};

struct KeypointEntry {
  LabelId label;
  double x, y;
};

struct ImageEntry {
  std::string id;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<BoxEntry> bboxes;
  std::vector<PathEntry> polygons;
  std::vector<PathEntry> polylines;
  std::vector<KeypointEntry> keypoints;
  std::vector<LabelId> tags;
  std::vector<Point> points;

  // Appends a path from `pts` to the pool and returns its entry.
  PathEntry add_path(LabelId label, const std::vector<Point>& pts);

  // True when any of the five entry lists holds something.
  bool has_entries() const;
};

struct ImageList {
  std::vector<ImageEntry> images;
  std::vector<std::string> label_texts;  // indexed by LabelId
  std::vector<std::string> labels;       // the returned label list, sorted

  // The id of a label text, adding it on first use.
  LabelId intern(std::string_view text);

  // Sets `labels` to the distinct labels of every entry of every image, and of
  // every entry taken out by `take_entries`, sorted.
  void collect_labels();

  // Moves the entries (and point pool) of image `i` out, leaving its lists empty;
  // their labels still count for `collect_labels`.
  ImageEntry take_entries(std::size_t i);

 private:
  std::unordered_map<std::string, LabelId> ids_;
  std::vector<bool> taken_labels_;
};

// A reader's progress report, called now and then while it reads: images from
// the size of the list at the previous call up are new (their header fields are
// final), `touched` names older images that may have gained entries since. The
// callee may take the entries of any image out (ImageList::take_entries); a
// reader only appends images and entries, so nothing is lost.
using ImagesReady = std::function<void(ImageList& list, const std::vector<std::size_t>& touched)>;

// The skip counts of every reader, reason text -> count, in reason order (byte
// order of UTF-8 texts is code-point order). Python sees them as a dict.
using SkipCounts = std::map<std::string, std::int64_t>;

}  // namespace trevok::formats
