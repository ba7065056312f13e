// Merging CVAT for Images 1.1 files that cover disjoint image sets into one file.
//
// An input is read whole and checked as strictly as the interpreter's XML parser
// reads it, except that a document type is skipped unread: entities it declares
// are refused where they are used, never expanded, and nothing external is
// fetched. White space between elements is kept, comments and processing
// instructions are not. Any root tag is accepted; nothing is checked against the
// CVAT schema.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trevok::formats {

// Elements of read inputs, sharing ownership of the documents they live in.
struct CvatElements {
  std::vector<std::shared_ptr<const pugi::xml_document>> owners;
  std::vector<pugi::xml_node> nodes;
};

// One read input: the root's direct `image` children, and the `label` children
// of the root's first meta, its first task and that one's first labels (none
// when one of the three is missing).
struct CvatMergeInput {
  CvatElements images;
  CvatElements labels;
};

// Deeper nesting than this is refused: CVAT files nest a handful of levels.
constexpr std::size_t kCvatMergeMaxDepth = 256;

// Reads one input. Throws OSError for a file that cannot be read (a folder
// included), XmlSyntaxError for text that is not well-formed (its message begins
// with the path) and ValueError, naming the path and the depth, for elements
// nested deeper than kCvatMergeMaxDepth.
CvatMergeInput read_cvat_merge_input(const std::string& path);
// The same with the parser's message alone.
CvatMergeInput read_cvat_merge_document(const std::string& path);

// An element's `name` attribute, "" when it has none.
std::string_view cvat_image_name(const pugi::xml_node& image);

// The names of `images` in order.
std::vector<std::string> cvat_image_names(const CvatElements& images);

// The number of direct child elements of `images`, all together and by tag.
std::int64_t cvat_child_count(const CvatElements& images);
std::map<std::string, std::int64_t> cvat_child_tag_counts(const CvatElements& images);

// What tells two images of a merge apart: their subset ("" without one) and their
// name. A project export names an image once per subset (Train/img0.jpg and
// Validation/img0.jpg), so a name alone is no key.
using CvatImageKey = std::pair<std::string, std::string>;

// The (subset, name) keys of `images` in order.
std::vector<CvatImageKey> cvat_image_keys(const CvatElements& images);

// The image keys found in more than one input, ordered by name and then subset
// (code-point order), each with the paths of the inputs that hold it in input
// order. `inputs` holds (path, image keys) per input; a key repeated inside one
// input counts once for it.
std::vector<std::pair<CvatImageKey, std::vector<std::string>>> cvat_shared_images(
    const std::vector<std::pair<std::string, std::vector<CvatImageKey>>>& inputs);

// The names of `images` for which nothing exists at os.path.join(images_dir, name),
// in input and document order, repeats included. An empty name is missing.
std::vector<std::string> cvat_missing_images(const std::vector<const CvatElements*>& images,
                                             const std::string& images_dir);

// The text of a label's first `name` child ("" without one); its stripped form is the label's key.
std::string cvat_label_name(const pugi::xml_node& label);

// One label per key, the first definition of each, in the order keys were
// first seen; labels with an empty key are dropped.
CvatElements cvat_merge_labels(const std::vector<const CvatElements*>& label_lists);

// How the report names each input: its file name, or, for inputs whose file names
// match while their paths differ, the shortest ending of the path (whole
// components, as typed) that tells them apart.
std::vector<std::string> cvat_input_display_names(const std::vector<std::string>& paths);

// The merged document: root `annotations` holding version 1.1, a task "Merged
// Annotations" with the image count and copies of `labels` (each with the text
// that followed it), then one new `image` per input image with the attributes
// id (running from 0), name, subset (only when the input image has
// one), width and height ("0" when missing) and copies of
// its children from the first element on. The inputs are left whole.
std::shared_ptr<pugi::xml_document> cvat_merged_document(const std::vector<const CvatElements*>& images,
                                                         const CvatElements& labels);

// An element and its content laid out by XmlPrettyWriter: no declaration,
// ending in one line feed.
std::string xml_pretty_text(const pugi::xml_node& root);

// The merged document's text: xml_pretty_text of cvat_merged_document's root.
std::string cvat_merged_text(const std::vector<const CvatElements*>& images, const CvatElements& labels);

}  // namespace trevok::formats
