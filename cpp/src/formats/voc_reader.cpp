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

// An element and whether it lies outside any default namespace: its own xmlns
// attribute decides, else its parent's state, so no test walks up the tree
// (an ancestor of many attributes is looked at once, not once per descendant).
struct Element {
  pugi::xml_node node;
  bool plain = true;
  explicit operator bool() const { return bool(node); }
};

Element enter(const pugi::xml_node& node, bool parent_plain, bool namespaces) {
  if (!namespaces || !node) return {node, true};
  if (pugi::xml_attribute ns = node.attribute("xmlns")) return {node, *ns.value() == '\0'};
  return {node, parent_plain};
}

// Whether the element's qualified tag is exactly `name` outside any namespace, as
// an element tree names it ({uri}name for a namespaced element never matches).
// `namespaces` says whether the document declares any namespace at all.
bool tag_is(const Element& e, const char* name, bool namespaces) {
  return std::strcmp(e.node.name(), name) == 0 && (!namespaces || e.plain);
}

Element child(const Element& parent, const char* name, bool namespaces) {
  for (pugi::xml_node c = parent.node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || std::strcmp(c.name(), name) != 0) continue;
    const Element e = enter(c, parent.plain, namespaces);
    if (tag_is(e, name, namespaces)) return e;
  }
  return {};
}

// The element's text: its character data up to its first child element.
std::string element_text(const Element& e) {
  std::string out;
  for (pugi::xml_node c = e.node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// int(float(text)) of a size element; a missing element or empty text is 0.
std::optional<std::int64_t> size_value(const Element& size, const char* name, bool namespaces) {
  const Element el = child(size, name, namespaces);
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
    const Element root = enter(doc.document_element(), true, ns);
    if (!tag_is(root, "annotation", ns)) {
      ++skipped["non-VOC XML files"];
      continue;
    }
    ImageEntry& im = list.images.emplace_back();
    im.id = text::int_str(static_cast<std::int64_t>(idx));
    im.name = std::string(text::strip(element_text(child(root, "filename", ns))));
    if (im.name.empty()) im.name = text::splitext(basename(files[idx])).first + ".jpg";
    if (const Element size = child(root, "size", ns)) {
      const auto w = size_value(size, "width", ns), h = size_value(size, "height", ns);
      if (w && h) {
        im.width = *w;
        im.height = *h;
      }
    }
    for (pugi::xml_node node = root.node.first_child(); node; node = node.next_sibling()) {
      if (node.type() != pugi::node_element || std::strcmp(node.name(), "object") != 0) continue;
      const Element obj = enter(node, root.plain, ns);
      if (!tag_is(obj, "object", ns)) continue;
      const std::string label(text::strip(element_text(child(obj, "name", ns))));
      const Element box = child(obj, "bndbox", ns);
      if (label.empty() || !box) {
        ++skipped["objects without name/bndbox"];
        continue;
      }
      double corners[4] = {0, 0, 0, 0};
      bool numeric = true;
      const char* names[4] = {"xmin", "ymin", "xmax", "ymax"};
      for (int i = 0; i < 4 && numeric; ++i) {
        if (const Element el = child(box, names[i], ns)) {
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
