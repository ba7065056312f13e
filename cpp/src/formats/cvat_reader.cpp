#include "trevok/formats/cvat_reader.h"

#include <pugixml.hpp>

#include <cstring>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/formats/detect_format.h"
#include "trevok/formats/xml_strict.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

namespace {

double coordinate(const pugi::xml_attribute& a) { return a ? text::py_float(a.value()) : 0.0; }

// Whether an element's unprefixed name lies in a namespace: its own xmlns
// attribute decides, else its parent's state. A namespaced "image" is a
// different name to an element tree, so it is not read.
bool in_namespace(const pugi::xml_node& node, bool parent_in_namespace) {
  const pugi::xml_attribute ns = node.attribute("xmlns");
  return ns ? *ns.value() != '\0' : parent_in_namespace;
}

// Images per call of a `ready` callback: enough to make the hand-over cheap.
constexpr std::size_t kReadyBatch = 64;

}  // namespace

void append_cvat_points(std::string_view text, std::vector<Point>& out) {
  text = text::strip(text);
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    piece = text::strip(piece);
    if (piece.empty()) continue;
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos || piece.find(',', comma + 1) != std::string_view::npos) continue;
    const auto x = text::try_py_float(piece.substr(0, comma));
    if (!x) continue;
    const auto y = text::try_py_float(piece.substr(comma + 1));
    if (!y) continue;
    out.push_back({*x, *y});
  }
}

std::vector<Point> parse_cvat_points(std::string_view text) {
  std::vector<Point> out;
  append_cvat_points(text, out);
  return out;
}

std::string cvat_file_for(const std::string& path) {
  if (path_kind(path) != PathKind::Folder) return path;
  for (const std::string& file : list_matching(path, ".xml")) {
    if (sniff_xml(file) == "cvat") return file;
  }
  throw ValueError("CVAT: no CVAT .xml found in " + path);
}

ImageList parse_cvat_xml(const std::string& path, const ImagesReady& ready) {
  const std::string buffer = read_file(path);
  pugi::xml_document doc;
  // No document-type processing: entities it declares stay unknown and are refused
  // by the strict check where they are used, so nothing is expanded or fetched.
  // Fragment mode keeps what lies beside the root for the strict check, which reads
  // the buffer as given (so the parse works on pugixml's own copy).
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol |
                           pugi::parse_fragment;
  const pugi::xml_parse_result result = doc.load_buffer(buffer.data(), buffer.size(), options, pugi::encoding_auto);
  try {
    if (!result) throw_xml_parse_error(result, buffer);
    check_xml_strict(buffer, doc, result.encoding);
  } catch (const XmlSyntaxError& e) {
    // The dataset may be one file of many: the error names it.
    throw XmlSyntaxError(path + ": " + e.what(), e.line, e.column);
  }

  ImageList list;
  std::vector<Point> scratch;
  const pugi::xml_node root = doc.document_element();
  const bool root_ns = in_namespace(root, false);
  for (pugi::xml_node image : root.children("image")) {
    const bool image_ns = in_namespace(image, root_ns);
    if (image_ns) continue;
    ImageEntry im;
    im.id = "0";
    std::string subset;
    for (pugi::xml_attribute a : image.attributes()) {
      const char* name = a.name();
      if (std::strcmp(name, "id") == 0) im.id = a.value();
      else if (std::strcmp(name, "name") == 0) im.name = a.value();
      else if (std::strcmp(name, "subset") == 0) subset = a.value();
    }
    // A project export keeps each subset's files under images/<subset>/, and
    // subsets often share file names.
    if (!subset.empty()) im.name = subset + "/" + im.name;
    // Sizes are read after id and name; a bad one ends the load.
    if (auto w = image.attribute("width")) im.width = text::py_int(w.value());
    if (auto h = image.attribute("height")) im.height = text::py_int(h.value());

    for (pugi::xml_node shape : image.children()) {
      if (shape.type() != pugi::node_element || in_namespace(shape, image_ns)) continue;
      const char* kind = shape.name();
      if (std::strcmp(kind, "box") == 0) {
        const LabelId label = list.intern(shape.attribute("label").value());
        BoxEntry b{label, coordinate(shape.attribute("xtl")), coordinate(shape.attribute("ytl")),
                   coordinate(shape.attribute("xbr")), coordinate(shape.attribute("ybr"))};
        im.bboxes.push_back(b);
      } else if (std::strcmp(kind, "polygon") == 0 || std::strcmp(kind, "polyline") == 0) {
        const LabelId label = list.intern(shape.attribute("label").value());
        scratch.clear();
        append_cvat_points(shape.attribute("points").value(), scratch);
        if (kind[4] == 'g') {
          if (scratch.size() >= 3) im.polygons.push_back(im.add_path(label, scratch));
        } else if (scratch.size() >= 2) {
          im.polylines.push_back(im.add_path(label, scratch));
        }
      } else if (std::strcmp(kind, "points") == 0) {
        const LabelId label = list.intern(shape.attribute("label").value());
        scratch.clear();
        append_cvat_points(shape.attribute("points").value(), scratch);
        for (const Point& p : scratch) im.keypoints.push_back({label, p.x, p.y});
      } else if (std::strcmp(kind, "tag") == 0) {
        im.tags.push_back(list.intern(shape.attribute("label").value()));
      }
    }
    list.images.push_back(std::move(im));
    if (ready && list.images.size() % kReadyBatch == 0) ready(list, {});
  }
  // Every shape's label counts, also of shapes dropped for too few points.
  list.labels = list.label_texts;
  text::sort_codepoint(list.labels);
  return list;
}

}  // namespace trevok::formats
