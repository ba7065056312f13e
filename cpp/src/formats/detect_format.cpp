/*
 * Decides which annotation format a file or folder holds. detect_format goes by extension and
 * folder layout first and opens files where those do not settle it. For XML a small scanner walks
 * the prolog to the root's start tag without building a tree, reading a longer prefix when the tag
 * is not yet complete; for JSON the whole file is parsed and its top-level keys decide. The
 * sniffers return an empty string for "not recognized", which detect_format turns into an error
 * once nothing else is left to try.
 */
#include "trevok/formats/detect_format.h"

#include <simdjson.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/formats/xml_doctype.h"
#include "trevok/text/json_python.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_start(unsigned char c) {
  // Bytes from 0x80 up are accepted unchecked, which lets through both UTF-8 sequences and the
  // filler byte ascii_view writes for non-ASCII units.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The bytes as an ASCII-compatible stream: UTF-8 (a byte-order mark dropped) as
// it is, UTF-16 with a mark or a leading "<" reduced to one byte per unit.
std::string ascii_view(const std::string& raw) {
  // The length is passed explicitly because some of the patterns contain NUL bytes.
  auto starts = [&](const char* p, std::size_t n) { return raw.size() >= n && raw.compare(0, n, p, n) == 0; };
  int utf16 = 0;  // 1 little-endian, 2 big-endian
  std::size_t skip = 0;
  // With the mark dropped, the XML declaration stands at index 0, where scan_root expects it.
  if (starts("\xEF\xBB\xBF", 3)) return raw.substr(3);
  if (starts("\xFF\xFE", 2)) utf16 = 1, skip = 2;
  else if (starts("\xFE\xFF", 2)) utf16 = 2, skip = 2;
  else if (starts("<\0?\0", 4)) utf16 = 1;
  else if (starts("\0<\0?", 4)) utf16 = 2;
  if (!utf16) return raw;
  std::string out;
  // A last odd byte is ignored, as happens when a prefix ends in the middle of a unit.
  for (std::size_t i = skip; i + 1 < raw.size(); i += 2) {
    // In little-endian text "a" is 61 00, so lo is 0x61 and hi is 0; in big-endian the two bytes
    // are picked the other way round.
    const unsigned lo = static_cast<unsigned char>(raw[i + (utf16 == 1 ? 0 : 1)]);
    const unsigned hi = static_cast<unsigned char>(raw[i + (utf16 == 1 ? 1 : 0)]);
    const unsigned unit = lo | (hi << 8);
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '\x80');
  }
  return out;
}

// NeedMore means that a longer prefix could still change the answer, Broken that it could not, so
// sniff_xml reads on for the first and gives up on the second.
enum class Scan { Root, NeedMore, Broken };

// Finds the root element's start tag after the prolog (declaration, comments,
// processing instructions, document type). On Root, `name` is the qualified name
// and `default_ns` tells whether the tag declares a non-empty default namespace.
Scan scan_root(const std::string& s, std::string& name, bool& default_ns) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Compares at the current position without moving it.
  auto at = [&](const char* lit) { return s.compare(i, std::strlen(lit), lit) == 0; };
  auto skip_space = [&] { while (i < n && is_xml_space(s[i])) ++i; };
  // Only at the very start may the XML declaration stand.
  bool first = n > 0 && !is_xml_space(s[0]);
  while (true) {
    skip_space();
    if (i >= n) return Scan::NeedMore;
    if (s[i] != '<') return Scan::Broken;
    if (i + 1 >= n) return Scan::NeedMore;
    if (at("<?")) {
      const std::size_t end = s.find("?>", i + 2);
      if (end == std::string::npos) return Scan::NeedMore;
      std::size_t t = i + 2;
      while (t < end && is_name_char(static_cast<unsigned char>(s[t]))) ++t;
      std::string target = s.substr(i + 2, t - i - 2);
      for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An instruction needs a target, and the target "xml" in any letter case is accepted solely
      // as the first thing in the text, with not even white space before it.
      if (target.empty() || (target == "xml" && !first)) return Scan::Broken;
      i = end + 2;
    } else if (at("<!--")) {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string::npos) return Scan::NeedMore;
      i = end + 3;
    } else if (at("<!DOCTYPE")) {
      const std::size_t end = xml_doctype_end(s, i);
      if (end == std::string::npos) return Scan::NeedMore;
      i = end;
    } else if (is_name_start(static_cast<unsigned char>(s[i + 1]))) {
      std::size_t t = i + 1;
      while (t < n && is_name_char(static_cast<unsigned char>(s[t]))) ++t;
      // A name that touches the end of the prefix may be cut short: "<annotation" could be the
      // start of "<annotations", which is a different format.
      if (t >= n) return Scan::NeedMore;
      name = s.substr(i + 1, t - i - 1);
      default_ns = false;
      // Attributes up to the end of the start tag.
      while (true) {
        // Remembered so that the check below can tell whether white space came before the next
        // attribute; `a="1"b="2"` is refused.
        const std::size_t before = t;
        while (t < n && is_xml_space(s[t])) ++t;
        if (t >= n) return Scan::NeedMore;
        if (s[t] == '>') return Scan::Root;
        // An empty root such as <annotations/> counts too; a slash followed by anything but ">"
        // does not.
        if (s[t] == '/') return t + 1 >= n ? Scan::NeedMore : (s[t + 1] == '>' ? Scan::Root : Scan::Broken);
        if (t == before || !is_name_start(static_cast<unsigned char>(s[t]))) return Scan::Broken;
        const std::size_t a = t;
        while (t < n && is_name_char(static_cast<unsigned char>(s[t]))) ++t;
        const std::string attr = s.substr(a, t - a);
        while (t < n && is_xml_space(s[t])) ++t;
        if (t >= n) return Scan::NeedMore;
        if (s[t] != '=') return Scan::Broken;
        ++t;
        while (t < n && is_xml_space(s[t])) ++t;
        if (t >= n) return Scan::NeedMore;
        const char q = s[t];
        if (q != '"' && q != '\'') return Scan::Broken;
        // The value ends at the same kind of quote that opened it, so the other kind, and a ">",
        // may stand inside.
        const std::size_t end = s.find(q, t + 1);
        if (end == std::string::npos) return Scan::NeedMore;
        const std::string value = s.substr(t + 1, end - t - 1);
        // XML does not allow a bare "<" in an attribute value.
        if (value.find('<') != std::string::npos) return Scan::Broken;
        // An empty xmlns declares no namespace, so it leaves the root's name plain.
        if (attr == "xmlns" && !value.empty()) default_ns = true;
        t = end + 1;
      }
    } else {
      return Scan::Broken;
    }
    first = false;
  }
}

const char* kFileHelp =
    "Expected a CVAT XML (<annotations> root), COCO JSON (images+annotations keys), LabelMe JSON "
    "(shapes key), Pascal VOC XML (<annotation> root), or a YOLO data.yaml.";
const char* kFolderHelp =
    "Expected a YOLO layout (data.yaml, or images/ + labels/), a folder of Pascal VOC XMLs, or a "
    "folder of LabelMe JSONs.";

}  // namespace

std::string sniff_xml(const std::string& path) {
  // The root start tag is normally within the first few kilobytes; read more
  // only for a long prolog.
  std::size_t limit = 1 << 16;
  while (true) {
    const std::string raw = read_file_prefix(path, limit);
    // Fewer bytes than asked for means the end of the file was reached. A file of exactly `limit`
    // bytes is not known to be whole and takes one more round.
    const bool whole = raw.size() < limit;
    std::string name;
    bool default_ns = false;
    const Scan r = scan_root(ascii_view(raw), name, default_ns);
    if (r == Scan::Broken) return "";
    if (r == Scan::Root) {
      // A root in a namespace, by default or by prefix, is a different name from the plain one, so
      // it is not recognized.
      if (default_ns || name.find(':') != std::string::npos) return "";
      if (name == "annotations") return "cvat";
      if (name == "annotation") return "voc";
      return "";
    }
    if (whole) return "";
    // Each round reads again from the start: 65536 bytes, then 262144, then 1048576, until the
    // scan settles or the file ends.
    limit *= 4;
  }
}

std::string sniff_json(const std::string& path) {
  // simdjson reads somewhat past the end of its input, so the spare room is reserved along with
  // the file.
  const std::string raw = read_file(path, simdjson::SIMDJSON_PADDING);
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return "";
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The reserve is checked on the string as returned, and the parse is told when the room is
  // lacking.
  const bool padded = raw.capacity() - raw.size() >= simdjson::SIMDJSON_PADDING;
  if (text::parse_python_json(parser, raw.data(), raw.size(), !padded, doc) != simdjson::SUCCESS) return "";
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return "";
  bool images = false, annotations = false;
  for (auto field : obj) {
    // This key decides at once, wherever it stands, so a file that also has images and annotations
    // is still LabelMe. Without it the loop has to see the other two keys, in either order.
    if (field.key == "shapes") return "labelme";
    images |= field.key == "images";
    annotations |= field.key == "annotations";
  }
  return images && annotations ? "coco" : "";
}

std::string detect_format(const std::string& path) {
  const PathKind kind = path_kind(path);
  if (kind == PathKind::File) {
    const std::size_t slash = path.rfind('/');
    // Split from the last path component, so a dot in a folder name is not taken for an extension.
    std::string ext = text::splitext(slash == std::string::npos ? path : path.substr(slash + 1)).second;
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".yaml" || ext == ".yml") return "yolo";
    if (ext == ".xml") {
      // The extension alone does not decide for XML and JSON; with an unknown root or keys,
      // control falls through to the error below.
      std::string tag = sniff_xml(path);
      if (!tag.empty()) return tag;
    }
    if (ext == ".json") {
      std::string tag = sniff_json(path);
      if (!tag.empty()) return tag;
    }
    throw ValueError("Unrecognized dataset file: " + path + "\n" + kFileHelp);
  }
  if (kind == PathKind::Folder) {
    // The folder checks run from names to contents: YOLO files and folders first, then an
    // Annotations folder, and last the sniffing of single files. A folder that fits several
    // formats gets the first that matches.
    for (const char* name : {"data.yaml", "data.yml", "dataset.yaml"}) {
      if (path_kind(join_path(path, name)) == PathKind::File) return "yolo";
    }
    if (path_kind(join_path(path, "images")) == PathKind::Folder &&
        path_kind(join_path(path, "labels")) == PathKind::Folder) {
      return "yolo";
    }
    // One .xml name in Annotations is enough here; its content is not looked at.
    if (!list_matching(join_path(path, "Annotations"), ".xml").empty()) return "voc";
    // Files come in sorted order and the first recognized one speaks for the folder. XML files are
    // tried before JSON, whose sniffing reads each file whole.
    for (const std::string& file : list_matching(path, ".xml")) {
      std::string tag = sniff_xml(file);
      if (!tag.empty()) return tag;
    }
    for (const std::string& file : list_matching(path, ".json")) {
      std::string tag = sniff_json(file);
      if (!tag.empty()) return tag;
    }
    throw ValueError("Unrecognized dataset directory: " + path + "\n" + kFolderHelp);
  }
  // Reached for a missing path and also for one that is neither a regular file nor a folder.
  throw OSError::told(ENOENT, "Dataset path not found: " + path);
}

}  // namespace trevok::formats
