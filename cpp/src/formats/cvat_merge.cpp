/*
 * Reads CVAT XML files into lists of image and label nodes, answers questions about those lists,
 * and builds one merged document from them. The nodes are bare handles into a parsed tree, so each
 * list carries shared owners that keep its trees alive; a handle must not outlive them. Reading
 * checks syntax and nesting depth before any node is handed out. Labels are first reduced to one
 * per name, then copied with the images into a fresh tree, which is printed as indented text.
 */
#include "trevok/formats/cvat_merge.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/formats/xml_element.h"
#include "trevok/formats/xml_strict.h"
#include "trevok/text/pyvalue.h"
#include "trevok/text/xml_pretty.h"

namespace trevok::formats {

namespace {

// A null parent gives a null node, so lookups can be chained without a test at each step.
pugi::xml_node first_child_element(const pugi::xml_node& parent, const char* tag) {
  return parent ? parent.child(tag) : pugi::xml_node();
}

// The fallback stands in for a missing attribute; one that is present but empty yields the empty
// text. The view points into the document or at the fallback, so it must not outlive either.
std::string_view attribute_or(const pugi::xml_node& el, const char* name, std::string_view fallback) {
  const pugi::xml_attribute a = el.attribute(name);
  return a ? std::string_view(a.value()) : fallback;
}

// The given node itself counts, so callers pass first_child() or next_sibling() to start where
// they mean to.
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
    // Going down adds a level and going up takes one off. For a root holding b and d, with c
    // inside b, depth runs 1, 2, 3 at c, back to 2 at b, stays 2 at d, and the result is 3.
    if (const pugi::xml_node child = next_element(node.first_child())) {
      node = child;
      deepest = std::max(deepest, ++depth);
      continue;
    }
    for (;;) {
      // Tested before looking for a sibling, so the walk cannot leave the subtree through whatever
      // stands beside the root.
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
  // Expects n of at least 1: with zero the cut would stay at the end and substr would be asked for
  // a position past it.
  std::size_t cut = path.size();
  for (int i = 0; i < n; ++i) {
    // A slash at position 0 was just taken. Searching on from cut - 1 would wrap around to the
    // largest index and start again from the end.
    if (cut == 0) return path;
    // For "a/b/c.xml" and n = 2 the cut goes from 9 to 3 to 1, which leaves "b/c.xml".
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
    // Rethrown with the path in front, since a merge has several inputs; line and column are
    // carried over unchanged. The depth error below names the path itself.
    throw XmlSyntaxError(path + ": " + e.what(), e.line, e.column);
  }
}

CvatMergeInput read_cvat_merge_document(const std::string& path) {
  const std::string buffer = read_file(path);
  // Shared ownership lets the document outlive this function, which returns handles into it.
  auto doc = std::make_shared<pugi::xml_document>();
  // No document-type processing: entities it declares stay unknown and are
  // refused by the strict check where they are used. White space between
  // elements is kept for the layout; fragment mode keeps what lies beside the
  // root for the strict check.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                           pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_fragment;
  // load_buffer parses a copy of its own, so the buffer still holds the original bytes for the
  // error position and the strict check.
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
  // Both lists own the document, so either can be kept after the other is gone.
  input.images.owners.push_back(doc);
  input.labels.owners.push_back(doc);
  const pugi::xml_node root = doc->document_element();
  // Direct children of the root are taken, in document order; an "image" nested deeper is not
  // found.
  for (pugi::xml_node image : root.children("image")) input.images.nodes.push_back(image);
  // If meta, task or labels is absent the chain ends in a null node, whose child range is empty,
  // so the input simply has no labels.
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
    // The comparison adds 1 for an element and 0 for the white space and other text that parsing
    // keeps between shapes.
    for (pugi::xml_node c = image.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
  }
  return n;
}

std::map<std::string, std::int64_t> cvat_child_tag_counts(const CvatElements& images) {
  // Keys are views of tag names inside the documents, so a string is made once per distinct tag,
  // when the result is built, and not once per shape.
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (const pugi::xml_node& image : images.nodes) {
    for (pugi::xml_node c = image.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) ++counts[c.name()];
    }
  }
  return {counts.begin(), counts.end()};
}

std::vector<CvatImageKey> cvat_image_keys(const CvatElements& images) {
  std::vector<CvatImageKey> keys;
  keys.reserve(images.nodes.size());
  for (const pugi::xml_node& image : images.nodes) {
    // A missing subset and an empty one give the same key.
    keys.emplace_back(attribute_or(image, "subset", ""), cvat_image_name(image));
  }
  return keys;
}

std::vector<std::pair<CvatImageKey, std::vector<std::string>>> cvat_shared_images(
    const std::vector<std::pair<std::string, std::vector<CvatImageKey>>>& inputs) {
  // Keyed (name, subset): std::map orders by bytes, which for UTF-8 is code-point order.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::string>> holders;
  for (const auto& [path, keys] : inputs) {
    // An image repeated within one input counts once here, so repetition inside a file does not
    // make it look shared. The views point into `inputs`, which outlives both containers.
    std::set<std::pair<std::string_view, std::string_view>> distinct;
    for (const auto& [subset, name] : keys) distinct.emplace(name, subset);
    for (const auto& key : distinct) holders[key].push_back(path);
  }
  std::vector<std::pair<CvatImageKey, std::vector<std::string>>> shared;
  for (auto& [key, paths] : holders) {
    // The key is turned back to (subset, name) for the caller, while the result keeps the order by
    // name first. Paths stand in input order.
    if (paths.size() > 1) shared.emplace_back(CvatImageKey(key.second, key.first), std::move(paths));
  }
  return shared;
}

std::vector<std::string> cvat_missing_images(const std::vector<const CvatElements*>& images,
                                             const std::string& images_dir) {
  std::vector<std::string> missing;
  // The subset plays no part in the lookup, and a name that occurs twice is reported twice.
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
  // A label without a name element, or whose name has no text, gives an empty string, which
  // cvat_merge_labels skips.
  const pugi::xml_node name = label.child("name");
  return name ? xml_element_text(name).value_or(std::string()) : std::string();
}

CvatElements cvat_merge_labels(const std::vector<const CvatElements*>& label_lists) {
  CvatElements merged;
  std::set<std::string, std::less<>> seen;
  for (const CvatElements* list : label_lists) {
    // The owners come along before any label is chosen, so the merged list stays valid after the
    // input lists are destroyed.
    merged.owners.insert(merged.owners.end(), list->owners.begin(), list->owners.end());
    for (const pugi::xml_node& label : list->nodes) {
      const std::string name = cvat_label_name(label);
      // Names are compared without surrounding white space, so " car " and "car" are one label.
      // The first one met wins and is kept whole, with its own attributes and children; later ones
      // are dropped even if they differ.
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
    // Lengthens the ending until no different path shares it. "x/a/1.xml" and "y/a/1.xml" clash as
    // "1.xml" and as "a/1.xml", and part at n = 3, where each is its whole path.
    int n = 1;
    for (bool clash = true; clash; ++n) {
      clash = false;
      for (const std::string& other : paths) {
        // Equal paths are passed over, as they would clash at any length and the loop would not
        // end; they get the same display name.
        if (other != path && path_ending(other, n) == path_ending(path, n)) clash = true;
      }
      if (!clash) break;
    }
    names.emplace_back(path_ending(path, n));
  }
  return names;
}

std::shared_ptr<pugi::xml_document> cvat_merged_document(const std::vector<const CvatElements*>& images,
                                                         const CvatElements& labels) {
  // Counted ahead because the size element is written before the images.
  std::size_t count = 0;
  for (const CvatElements* list : images) count += list->nodes.size();

  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_node root = doc->append_child("annotations");
  auto text_child = [](pugi::xml_node parent, const char* tag, const std::string& text) {
    parent.append_child(tag).append_child(pugi::node_pcdata).set_value(text.c_str());
  };
  text_child(root, "version", "1.1");
  pugi::xml_node task = root.append_child("meta").append_child("task");
  text_child(task, "name", "Merged Annotations");
  text_child(task, "size", std::to_string(count));
  text_child(task, "mode", "annotation");
  pugi::xml_node merged_labels = task.append_child("labels");
  for (const pugi::xml_node& label : labels.nodes) {
    // append_copy clones the whole subtree into the new document, so the result does not depend on
    // the inputs' owners.
    merged_labels.append_copy(label);
    // The text that followed the label in its input comes along with it.
    for (pugi::xml_node c = label.next_sibling(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
      merged_labels.append_copy(c);
    }
  }
  // Ids are given anew across the inputs, since each file numbers its own: lists of 2 and 3 images
  // come out as 0 to 4.
  std::size_t id = 0;
  for (const CvatElements* list : images) {
    for (const pugi::xml_node& image : list->nodes) {
      // The image is rebuilt, not copied: id, name, subset, width and height are written in this
      // order, and other attributes of the input are left out.
      pugi::xml_node merged = root.append_child("image");
      merged.append_attribute("id").set_value(std::to_string(id++).c_str());
      merged.append_attribute("name").set_value(std::string(cvat_image_name(image)).c_str());
      // A project export tells its subsets' images apart by this; it stands where CVAT writes it.
      if (const pugi::xml_attribute subset = image.attribute("subset")) {
        merged.append_attribute("subset").set_value(subset.value());
      }
      merged.append_attribute("width").set_value(std::string(attribute_or(image, "width", "0")).c_str());
      merged.append_attribute("height").set_value(std::string(attribute_or(image, "height", "0")).c_str());
      // Children from the first element on: the text before it stays behind.
      pugi::xml_node c = image.first_child();
      while (c && c.type() != pugi::node_element) c = c.next_sibling();
      for (; c; c = c.next_sibling()) merged.append_copy(c);
    }
  }
  return doc;
}

std::string xml_pretty_text(const pugi::xml_node& root) {
  std::string out;
  text::XmlPrettyWriter(out).element(root, 0);
  return out;
}

std::string cvat_merged_text(const std::vector<const CvatElements*>& images, const CvatElements& labels) {
  // The temporary document lives until the end of the full expression, so the root handle is valid
  // while it is printed.
  return xml_pretty_text(cvat_merged_document(images, labels)->document_element());
}

}  // namespace trevok::formats
