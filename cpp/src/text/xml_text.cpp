/*
 * Appends UTF-8 text to an XML string, escaping markup characters and refusing what XML 1.0 cannot
 * hold. Both public functions run one template, which checks and copies in a single pass and
 * differs only in how it treats newline and tab. Bytes from 0x80 up are decoded and range-checked
 * first, and a failure throws XmlSyntaxError. Output is appended during the scan, so a throw can
 * leave part of the text in the target string.
 */
#include "trevok/text/xml_text.h"

#include <cstdint>
#include <cstdio>

#include "trevok/errors.h"

namespace trevok::text {

namespace {

bool xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Shows a text in the error the way the interpreter's repr would, cut short.
std::string shown(std::string_view text) {
  std::string out = "'";
  size_t i = 0;
  // The limit counts output bytes, opening quote included, and is tested before each input byte,
  // so a four-byte escape added at 59 brings the length to 63.
  for (; i < text.size() && out.size() < 60; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) out += "...";
  return out + "'";
}

// When bad_utf8 is set there is no code point to report, and c is ignored.
[[noreturn]] void refuse(std::string_view text, std::string_view what, uint32_t c, bool bad_utf8) {
  char code[32];
  if (bad_utf8)
    std::snprintf(code, sizeof code, "a byte that is not UTF-8");
  else
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  throw XmlSyntaxError(std::string(what) + " " + shown(text) + " holds " + code +
                           ", which XML 1.0 cannot hold",
                       0, 0);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when malformed.
size_t decode(std::string_view text, size_t i, uint32_t& c) {
  unsigned char b0 = static_cast<unsigned char>(text[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. The overlong pair C0 80 decodes to 0,
    // which is below 0x80, and is rejected at the end.
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text must be caught before its continuation bytes are
  // read.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return len;
}

template <bool Attr>
void append_escaped(std::string& out, std::string_view text, std::string_view what) {
  // For "a<b" the '<' at index 1 flushes "a", appends "&lt;" and moves run to 2; the append after
  // the loop adds "b".
  size_t run = 0;  // start of the stretch copied unchanged
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    const char* entity = nullptr;
    if (b >= 0x80) {
      uint32_t c;
      size_t len = decode(text, i, c);
      if (len == 0) refuse(text, what, 0, true);
      if (!xml_char(c)) refuse(text, what, c, false);
      i += len;
      continue;
    }
    switch (b) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      // An XML parser turns a raw carriage return into a newline, so it is written as a reference
      // in both modes.
      case '\r': entity = "&#13;"; break;
      // A parser reads a raw newline or tab in an attribute value as a space, so only attributes
      // need the reference.
      case '\n': entity = Attr ? "&#10;" : nullptr; break;
      case '\t': entity = Attr ? "&#9;" : nullptr; break;
      default:
        if (b < 0x20) refuse(text, what, b, false);
    }
    if (entity) {
      out.append(text.data() + run, i - run);
      out += entity;
      run = i + 1;
    }
    ++i;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_xml_text(std::string& out, std::string_view text, std::string_view what) {
  append_escaped<false>(out, text, what);
}

void append_xml_attr(std::string& out, std::string_view value, std::string_view what) {
  append_escaped<true>(out, value, what);
}

}  // namespace trevok::text
