// Error kinds of the core. Each maps to one Python exception type in the one
// translator of the bindings (bindings/common/registry.cpp): ValueError, TypeError,
// KeyError, IndexError, ZeroDivisionError, OSError and its subclasses, the XML
// parser's ParseError, json.JSONDecodeError, RuntimeError. The core itself knows
// nothing of Python; a new kind is added here and in that translator only.
#pragma once

#include <stdexcept>
#include <string>

namespace trevok {

// An invalid value: bad names, unsupported tags, malformed numbers (ValueError).
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind (TypeError).
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing key in a record (KeyError); what() is the key itself.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An index outside its sequence (IndexError).
struct IndexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A division by zero (ZeroDivisionError).
struct ZeroDivisionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure from the file system. errno_value selects the OSError subclass
// (ENOENT gives FileNotFoundError); filename is the offending path. Built with
// the constructor, the exception reads as the interpreter's own
// "[Errno N] <message>: '<filename>'"; built with told(), its text is the message
// alone (errno still set), for failures the caller explains in its own words.
struct OSError : std::runtime_error {
  OSError(int errno_value, std::string message, std::string filename)
      : std::runtime_error(message), errno_value(errno_value), filename(std::move(filename)) {}
  static OSError told(int errno_value, std::string message) {
    OSError e(errno_value, std::move(message), "");
    e.whole_message = true;
    return e;
  }
  int errno_value;
  std::string filename;
  bool whole_message = false;
};

// Text that is not strict JSON (json.JSONDecodeError).
struct JsonSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Malformed XML text (the XML parser's syntax error).
struct XmlSyntaxError : std::runtime_error {
  XmlSyntaxError(std::string message, long line, long column)
      : std::runtime_error(message), line(line), column(column) {}
  long line;
  long column;
};

// Anything else the caller should see as a plain runtime error.
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace trevok
