// Python's value rules for the dataset readers and writers, written once.
//
// Texts are UTF-8. The conversions behave like the interpreter's built-ins:
// int() and float() of text (white space, underscores, signs, Unicode digits,
// inf/nan spellings, the same error texts), str()/repr() of numbers and texts,
// str.strip()/str.split(), os.path.splitext (POSIX rules), code-point order,
// and the dictionary-key equality under which 3, 3.0 and True are one key.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevok/text/number_format.h"  // float_repr: repr(x) of a float

namespace trevok::text {

// ---- Parsing numbers --------------------------------------------------------

// int(text): throws ValueError "invalid literal for int() with base 10: <repr_cut(text)>".
// Values outside 64 bits throw ValueError as well (the readers never need them).
std::int64_t py_int(std::string_view text);
std::optional<std::int64_t> try_py_int(std::string_view text);

// float(text): throws ValueError "could not convert string to float: <repr_cut(text)>".
// Overflowing literals give +-inf and underflowing ones 0.0, like the interpreter.
double py_float(std::string_view text);
std::optional<double> try_py_float(std::string_view text);

// int(x) of a float: truncation toward zero. Throws ValueError
// "cannot convert float NaN to integer" / "cannot convert float infinity to integer"
// (the latter is OverflowError in the interpreter) and for values beyond 64 bits.
std::int64_t py_int_of_float(double value);

// ---- Formatting ---------------------------------------------------------------

// str(n) of an integer.
std::string int_str(std::int64_t value);

// repr(s) of a text: single quotes unless the text holds ' and no ", escapes for
// backslash, the quote, control and non-printable characters.
std::string repr(std::string_view utf8);

// The first `max_chars` characters of repr(s), as the interpreter's "%.200R" puts a
// value into an error message: a huge value cannot make a huge message.
std::string repr_cut(std::string_view utf8, std::size_t max_chars = 200);

// repr(list_of_texts): ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

// ---- Texts --------------------------------------------------------------------

// Whether a code point is white space to str.isspace() / str.strip().
bool is_space(char32_t cp);

// str.strip() with no argument.
std::string_view strip(std::string_view utf8);

// str.split() with no argument: runs of white space separate, none at the ends.
std::vector<std::string_view> split_whitespace(std::string_view utf8);

// Text-mode line splitting (universal newlines): "\n", "\r\n" and "\r" end a line;
// the line breaks are not kept; a final line without a break is kept.
std::vector<std::string_view> split_lines(std::string_view text);

// Code-point order of UTF-8 texts (the order of Python's sorted() on str).
bool codepoint_less(std::string_view a, std::string_view b);
void sort_codepoint(std::vector<std::string>& texts);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// os.path.splitext under POSIX rules: (root, ext); leading dots of the last
// component never start an extension.
std::pair<std::string, std::string> splitext(std::string_view path);

// ---- Dictionary keys ----------------------------------------------------------

// A hashable scalar as a dictionary key. Numbers compare by value across kinds
// (True == 1 == 1.0); texts only equal texts; None only equals None.
class PyKey {
 public:
  static PyKey none();
  static PyKey boolean(bool value);
  static PyKey integer(std::int64_t value);
  static PyKey real(double value);
  static PyKey text(std::string value);

  bool operator==(const PyKey& other) const;
  bool operator!=(const PyKey& other) const { return !(*this == other); }
  std::size_t hash() const;

 private:
  enum class Kind : std::uint8_t { None, Int, Real, Text };
  Kind kind_ = Kind::None;
  std::int64_t int_ = 0;  // Int: the value; integral reals in 64-bit range become Int
  double real_ = 0.0;
  std::string text_;
};

struct PyKeyHash {
  std::size_t operator()(const PyKey& key) const { return key.hash(); }
};

// A hash of integer keys that mixes every bit into every bucket index, under a
// key chosen per process: ids that are multiples of a table's bucket count (or
// any set picked in advance) do not pile up in one bucket as they do when an
// integer hashes to itself.
std::size_t mixed_int_hash(std::int64_t value);

struct IntKeyHash {
  std::size_t operator()(std::int64_t value) const { return mixed_int_hash(value); }
};

}  // namespace trevok::text
