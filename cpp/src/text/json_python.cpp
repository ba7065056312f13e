#include "trevok/text/json_python.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "trevok/text/pyvalue.h"

namespace trevok::text {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The interpreter refuses longer integer texts (sys.get_int_max_str_digits()).
constexpr std::size_t kMaxIntDigits = 4300;

// Bytes to write into the `text`-th text of the document (keys and values, in
// document order) at a byte offset of its decoded form.
struct Patch {
  std::size_t text;
  std::size_t offset;
  unsigned char bytes[3];
  std::size_t size;  // 1: the mark of a number; 3: a lone surrogate
};

int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a run of digits (no sign) lies within `limit`, both without leading zeros.
bool at_most(std::string_view digits, std::string_view limit) {
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// The marked text (without its mark byte) for a bare token that Python reads and
// simdjson does not, or "" for any other token.
std::string marked_form(std::string_view token) {
  if (token == "NaN") return "fnan";
  if (token == "Infinity") return "finf";
  if (token == "-Infinity") return "f-inf";
  // Python's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  const bool negative = i < token.size() && token[i] == '-';
  if (negative) ++i;
  const std::size_t int_start = i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  if (i == int_start) return {};
  const std::string_view digits = token.substr(int_start, i - int_start);
  bool fractional = false;
  if (i < token.size() && token[i] == '.') {
    const std::size_t start = ++i;
    while (i < token.size() && is_digit(token[i])) ++i;
    if (i == start) return {};
    fractional = true;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    if (i == start) return {};
    fractional = true;
  }
  if (i != token.size()) return {};
  if (!fractional) {
    // simdjson takes the 64-bit range; the interpreter refuses beyond its digit limit.
    const bool fits = negative ? at_most(digits, "9223372036854775808") : at_most(digits, "18446744073709551615");
    if (fits || digits.size() > kMaxIntDigits) return {};
    return "i" + std::string(token);
  }
  const std::optional<double> value = try_py_float(token);
  if (!value || !std::isinf(*value)) return {};
  return *value < 0 ? "f-inf" : "finf";
}

bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '"';
}

// The document with Python's extra tokens in forms simdjson takes, and the patches
// that give them their meaning back. The grammar is left to the parser: a token
// only changes its spelling, never its place.
void rewrite(std::string_view in, std::string& out, std::vector<Patch>& patches) {
  out.reserve(in.size() + in.size() / 8 + 64 + simdjson::SIMDJSON_PADDING);
  std::size_t texts = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      out += c;
      ++i;
      std::size_t decoded = 0;
      while (i < n && in[i] != '"') {
        if (in[i] != '\\' || i + 1 >= n) {
          out += in[i++];
          ++decoded;
          continue;
        }
        if (in[i + 1] != 'u') {
          out.append(in.substr(i, 2));
          i += 2;
          ++decoded;
          continue;
        }
        const int u = hex4(in, i + 2);
        if (u < 0) {  // malformed: the parser refuses it
          out.append(in.substr(i, 2));
          i += 2;
          continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= n && in[i + 6] == '\\' && in[i + 7] == 'u') {
          const int low = hex4(in, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {  // a pair: one character of four bytes
            out.append(in.substr(i, 12));
            i += 12;
            decoded += 4;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
          // Any character of three bytes holds the place of the surrogate's three.
          patches.push_back({texts, decoded,
                             {0xED, static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F)),
                              static_cast<unsigned char>(0x80 | (u & 0x3F))},
                             3});
          out += "\\uFFFD";
        } else {
          out.append(in.substr(i, 6));
        }
        i += 6;
        decoded += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
      }
      if (i < n) out += in[i++];
      ++texts;
      continue;
    }
    if (c == '-' || is_digit(c) || c == 'N' || c == 'I') {
      std::size_t j = i;
      while (j < n && !ends_token(in[j])) ++j;
      const std::string_view token = in.substr(i, j - i);
      const std::string marked = marked_form(token);
      if (marked.empty()) {
        out.append(token);
      } else {
        out += "\"#";  // '#' becomes the mark byte once parsed
        out += marked;
        out += '"';
        patches.push_back({texts, 0, {0xFF, 0, 0}, 1});
        ++texts;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
}

// Writes the patches into the parsed texts, walking them in document order. False
// when a mark would sit in a key (Python refuses a number as a key).
class Patcher {
 public:
  explicit Patcher(const std::vector<Patch>& patches) : patches_(patches) {}

  bool walk(const element& e) {
    switch (e.type()) {
      case element_type::STRING: return text(std::string_view(e), false);
      case element_type::ARRAY:
        for (element item : simdjson::dom::array(e)) {
          if (!walk(item)) return false;
        }
        return true;
      case element_type::OBJECT:
        for (auto field : simdjson::dom::object(e)) {
          if (!text(field.key, true) || !walk(field.value)) return false;
        }
        return true;
      default: return true;
    }
  }

  bool done() const { return next_ == patches_.size(); }

 private:
  bool text(std::string_view s, bool is_key) {
    const std::size_t ordinal = texts_++;
    for (; next_ < patches_.size() && patches_[next_].text == ordinal; ++next_) {
      const Patch& p = patches_[next_];
      if ((is_key && p.size == 1) || p.offset + p.size > s.size()) return false;
      // The parser's own text buffer, written in place: same length, no reallocation.
      char* bytes = const_cast<char*>(s.data()) + p.offset;
      for (std::size_t k = 0; k < p.size; ++k) bytes[k] = static_cast<char>(p.bytes[k]);
    }
    return true;
  }

  const std::vector<Patch>& patches_;
  std::size_t next_ = 0;
  std::size_t texts_ = 0;
};

}  // namespace

simdjson::error_code parse_python_json(simdjson::dom::parser& parser, const char* data, std::size_t size,
                                       bool realloc_if_needed, element& root) {
  const simdjson::error_code first = parser.parse(data, size, realloc_if_needed).get(root);
  if (first == simdjson::SUCCESS) return first;
  std::string rewritten;
  std::vector<Patch> patches;
  rewrite(std::string_view(data, size), rewritten, patches);
  if (patches.empty()) return first;
  if (parser.parse(rewritten.data(), rewritten.size(), false).get(root) != simdjson::SUCCESS) return first;
  Patcher patcher(patches);
  if (!patcher.walk(root) || !patcher.done()) return first;
  return simdjson::SUCCESS;
}

}  // namespace trevok::text
