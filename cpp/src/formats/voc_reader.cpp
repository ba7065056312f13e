#include "trevok/formats/voc_reader.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <optional>

#include "trevok/formats/dataset_files.h"
#include "trevok/formats/paths.h"
#include "trevok/formats/xml_strict.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

namespace {

// Whether the element's qualified tag is exactly `name` outside any namespace, as
// an element tree names it ({uri}name for a namespaced element never matches).
// `namespaces` says whether the document declares any namespace at all.
bool tag_is(const pugi::xml_node& node, const char* name, bool namespaces) {
  if (std::strcmp(node.name(), name) != 0) return false;
  if (!namespaces) return true;
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute ns = n.attribute("xmlns")) return *ns.value() == '\0';
  }
  return true;
}

pugi::xml_node child(const pugi::xml_node& parent, const char* name, bool namespaces) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && tag_is(c, name, namespaces)) return c;
  }
  return {};
}

// The element's text: its character data up to its first child element.
std::string element_text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// int(float(text)) of a size element; a missing element or empty text is 0.
std::optional<std::int64_t> size_value(const pugi::xml_node& size, const char* name, bool namespaces) {
  pugi::xml_node el = child(size, name, namespaces);
  if (!el) return 0;
  const std::string t = element_text(el);
  if (t.empty()) return 0;
  const auto v = text::try_py_float(t);
  if (!v || !std::isfinite(*v) || std::fabs(*v) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*v));
}

}  // namespace

std::vector<std::string> voc_annotation_files(const std::string& path) {
  const PathKind kind = path_kind(path);
  if (kind == PathKind::File) return {path};
  const std::string annotations = join_path(path, "Annotations");
  const std::string folder = path_kind(annotations) == PathKind::Folder ? annotations : path;
  return list_matching(folder, ".xml");
}

ImageList voc_read_files(const std::vector<std::string>& files,
                         SkipCounts& skipped) {
  ImageList list;
  pugi::xml_document doc;
  for (std::size_t idx = 0; idx < files.size(); ++idx) {
    const std::string content = read_file(files[idx]);
    // The DTD is skipped and only the predefined entities are known, so nothing
    // is expanded or fetched; fragment mode keeps what lies beside the root for
    // the strict check.
    const pugi::xml_parse_result parsed = doc.load_buffer(content.data(), content.size(),
                                                          pugi::parse_default | pugi::parse_fragment,
                                                          pugi::encoding_auto);
    if (!parsed || !xml_strict_problem(content, doc, parsed.encoding).empty()) {
      ++skipped["unparseable XML files"];
      continue;
    }
    const bool ns = content.find("xmlns") != std::string::npos;
    const pugi::xml_node root = doc.document_element();
    if (!tag_is(root, "annotation", ns)) {
      ++skipped["non-VOC XML files"];
      continue;
    }
    ImageEntry& im = list.images.emplace_back();
    im.id = text::int_str(static_cast<std::int64_t>(idx));
    im.name = std::string(text::strip(element_text(child(root, "filename", ns))));
    if (im.name.empty()) im.name = text::splitext(basename(files[idx])).first + ".jpg";
    if (pugi::xml_node size = child(root, "size", ns)) {
      const auto w = size_value(size, "width", ns), h = size_value(size, "height", ns);
      if (w && h) {
        im.width = *w;
        im.height = *h;
      }
    }
    for (pugi::xml_node obj = root.first_child(); obj; obj = obj.next_sibling()) {
      if (obj.type() != pugi::node_element || !tag_is(obj, "object", ns)) continue;
      const std::string label(text::strip(element_text(child(obj, "name", ns))));
      const pugi::xml_node box = child(obj, "bndbox", ns);
      if (label.empty() || !box) {
        ++skipped["objects without name/bndbox"];
        continue;
      }
      double corners[4] = {0, 0, 0, 0};
      bool numeric = true;
      const char* names[4] = {"xmin", "ymin", "xmax", "ymax"};
      for (int i = 0; i < 4 && numeric; ++i) {
        if (pugi::xml_node el = child(box, names[i], ns)) {
          const auto v = text::try_py_float(element_text(el));
          if (v) corners[i] = *v;
          else numeric = false;
        }
      }
      if (!numeric) {
        ++skipped["objects with non-numeric bndbox"];
        continue;
      }
      im.bboxes.push_back({list.intern(label), corners[0], corners[1], corners[2], corners[3]});
    }
  }
  list.collect_labels();
  return list;
}

}  // namespace trevok::formats
