#include "trevok/formats/cvat_merge.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/formats/xml_strict.h"
#include "trevok/text/pyvalue.h"
#include "trevok/text/xml_pretty.h"

namespace trevok::formats {

namespace {

pugi::xml_node first_child_element(const pugi::xml_node& parent, const char* tag) {
  return parent ? parent.child(tag) : pugi::xml_node();
}

std::string element_text(const pugi::xml_node& el) {
  // An element's text is what precedes its first child element.
  std::string out;
  for (pugi::xml_node c = el.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string_view attribute_or(const pugi::xml_node& el, const char* name, std::string_view fallback) {
  const pugi::xml_attribute a = el.attribute(name);
  return a ? std::string_view(a.value()) : fallback;
}

pugi::xml_node next_element(pugi::xml_node node) {
  while (node && node.type() != pugi::node_element) node = node.next_sibling();
  return node;
}

// The depth of the deepest element under `root` (the root itself is level 1), walked
// without recursion.
std::size_t element_depth(const pugi::xml_node& root) {
  if (!root) return 0;
  std::size_t depth = 1, deepest = 1;
  pugi::xml_node node = root;
  for (;;) {
    if (const pugi::xml_node child = next_element(node.first_child())) {
      node = child;
      deepest = std::max(deepest, ++depth);
      continue;
    }
    for (;;) {
      if (node == root) return deepest;
      if (const pugi::xml_node sibling = next_element(node.next_sibling())) {
        node = sibling;
        break;
      }
      node = node.parent();
      --depth;
    }
  }
}

// The path from just after its n-th "/" counted from the end; the whole path when it has fewer.
std::string_view path_ending(std::string_view path, int n) {
  std::size_t cut = path.size();
  for (int i = 0; i < n; ++i) {
    if (cut == 0) return path;
    cut = path.rfind('/', cut - 1);
    if (cut == std::string_view::npos) return path;
  }
  return path.substr(cut + 1);
}

}  // namespace

CvatMergeInput read_cvat_merge_input(const std::string& path) {
  try {
    return read_cvat_merge_document(path);
  } catch (const XmlSyntaxError& e) {
    throw XmlSyntaxError(path + ": " + e.what(), e.line, e.column);
  }
}

CvatMergeInput read_cvat_merge_document(const std::string& path) {
  const std::string buffer = read_file(path);
  auto doc = std::make_shared<pugi::xml_document>();
  // No document-type processing: entities it declares stay unknown and are
  // refused by the strict check where they are used. White space between
  // elements is kept for the layout; fragment mode keeps what lies beside the
  // root for the strict check.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                           pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_fragment;
  const pugi::xml_parse_result result = doc->load_buffer(buffer.data(), buffer.size(), options, pugi::encoding_auto);
  if (!result) throw_xml_parse_error(result, buffer);
  const std::string problem = xml_strict_problem(buffer, *doc, result.encoding);
  if (!problem.empty()) {
    // The check names no position; point at the root so the message has the parser's form.
    throw_xml_syntax_error(problem.c_str(), buffer, doc->document_element().offset_debug());
  }

  // The merged text indents each level, so its size grows with the square of the depth.
  const std::size_t depth = element_depth(doc->document_element());
  if (depth > kCvatMergeMaxDepth) {
    throw ValueError(path + ": elements nested " + std::to_string(depth) + " levels deep; a merge reads at most " +
                     std::to_string(kCvatMergeMaxDepth));
  }

  CvatMergeInput input;
  input.images.owners.push_back(doc);
  input.labels.owners.push_back(doc);
  const pugi::xml_node root = doc->document_element();
  for (pugi::xml_node image : root.children("image")) input.images.nodes.push_back(image);
  const pugi::xml_node labels =
      first_child_element(first_child_element(root.child("meta"), "task"), "labels");
  for (pugi::xml_node label : labels.children("label")) input.labels.nodes.push_back(label);
  return input;
}

std::string_view cvat_image_name(const pugi::xml_node& image) { return attribute_or(image, "name", ""); }

std::vector<std::string> cvat_image_names(const CvatElements& images) {
  std::vector<std::string> names;
  names.reserve(images.nodes.size());
  for (const pugi::xml_node& image : images.nodes) names.emplace_back(cvat_image_name(image));
  return names;
}

std::int64_t cvat_child_count(const CvatElements& images) {
  std::int64_t n = 0;
  for (const pugi::xml_node& image : images.nodes) {
    for (pugi::xml_node c = image.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
  }
  return n;
}

std::map<std::string, std::int64_t> cvat_child_tag_counts(const CvatElements& images) {
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (const pugi::xml_node& image : images.nodes) {
    for (pugi::xml_node c = image.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) ++counts[c.name()];
    }
  }
  return {counts.begin(), counts.end()};
}

std::vector<std::pair<std::string, std::vector<std::string>>> cvat_shared_image_names(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& inputs) {
  // std::map orders by bytes, which for UTF-8 is code-point order.
  std::map<std::string_view, std::vector<std::string>> holders;
  for (const auto& [path, names] : inputs) {
    const std::set<std::string_view> distinct(names.begin(), names.end());
    for (std::string_view name : distinct) holders[name].push_back(path);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> shared;
  for (auto& [name, paths] : holders) {
    if (paths.size() > 1) shared.emplace_back(std::string(name), std::move(paths));
  }
  return shared;
}

std::vector<std::string> cvat_missing_images(const std::vector<const CvatElements*>& images,
                                             const std::string& images_dir) {
  std::vector<std::string> missing;
  for (const CvatElements* list : images) {
    for (const pugi::xml_node& image : list->nodes) {
      const std::string_view name = cvat_image_name(image);
      // A nameless image would join to the folder itself and always "exist".
      if (name.empty() || path_kind(join_path(images_dir, name)) == PathKind::Missing) missing.emplace_back(name);
    }
  }
  return missing;
}

std::string cvat_label_name(const pugi::xml_node& label) {
  const pugi::xml_node name = label.child("name");
  return name ? element_text(name) : std::string();
}

CvatElements cvat_merge_labels(const std::vector<const CvatElements*>& label_lists) {
  CvatElements merged;
  std::set<std::string, std::less<>> seen;
  for (const CvatElements* list : label_lists) {
    merged.owners.insert(merged.owners.end(), list->owners.begin(), list->owners.end());
    for (const pugi::xml_node& label : list->nodes) {
      const std::string name = cvat_label_name(label);
      const std::string_view key = text::strip(name);
      if (key.empty() || !seen.emplace(key).second) continue;
      merged.nodes.push_back(label);
    }
  }
  return merged;
}

std::vector<std::string> cvat_input_display_names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    int n = 1;
    for (bool clash = true; clash; ++n) {
      clash = false;
      for (const std::string& other : paths) {
        if (other != path && path_ending(other, n) == path_ending(path, n)) clash = true;
      }
      if (!clash) break;
    }
    names.emplace_back(path_ending(path, n));
  }
  return names;
}

std::string cvat_merged_text(const std::vector<const CvatElements*>& images, const CvatElements& labels) {
  std::size_t count = 0;
  for (const CvatElements* list : images) count += list->nodes.size();

  std::string out;
  text::XmlPrettyWriter w(out);
  w.open("annotations", {}, 0);
  w.text_element("version", "1.1", 1);
  w.open("meta", {}, 1);
  w.open("task", {}, 2);
  w.text_element("name", "Merged Annotations", 3);
  w.text_element("size", std::to_string(count), 3);
  w.text_element("mode", "annotation", 3);
  if (labels.nodes.empty()) {
    w.empty("labels", {}, 3);
  } else {
    w.open("labels", {}, 3);
    for (const pugi::xml_node& label : labels.nodes) {
      w.element(label, 4);
      // The text that followed the label in its input comes along with it.
      std::string tail;
      for (pugi::xml_node c = label.next_sibling(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) tail += c.value();
      }
      if (!tail.empty()) w.text_line(tail, 4);
    }
    w.close("labels", 3);
  }
  w.close("task", 2);
  w.close("meta", 1);
  std::size_t id = 0;
  for (const CvatElements* list : images) {
    for (const pugi::xml_node& image : list->nodes) {
      const std::string id_text = std::to_string(id++);
      text::XmlAttributes attrs = {{"id", id_text}, {"name", cvat_image_name(image)}};
      // A project export tells its subsets' images apart by this; it stands where CVAT writes it.
      if (const pugi::xml_attribute subset = image.attribute("subset")) attrs.emplace_back("subset", subset.value());
      attrs.emplace_back("width", attribute_or(image, "width", "0"));
      attrs.emplace_back("height", attribute_or(image, "height", "0"));
      w.element_children("image", attrs, image, 1);
    }
  }
  w.close("annotations", 0);
  return out;
}

}  // namespace trevok::formats
