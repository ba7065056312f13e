// Python's value rules on decoded JSON values (simdjson DOM elements), as the
// interpreter applies them to what json.load returns: the type name, truthiness,
// str() and repr(), float() and int(), and dict look-ups where a repeated key keeps
// its first place and its last value. The numbers parse_python_json marks (NaN,
// infinities, integers beyond 64 bits) are numbers here, never texts.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevok::text {

using JsonValue = simdjson::dom::element;

// type(v).__name__: list, dict, int, float, str, bool, NoneType.
const char* json_type_name(const JsonValue& v);

// Whether v is a text (a JSON string that stands for no marked number).
bool json_is_text(const JsonValue& v);

// bool(v): null, false, 0, 0.0, "", [] and {} are false.
bool json_truthy(const JsonValue& v);

// str(v) and repr(v); lists and dicts as the interpreter prints them.
std::string json_str(const JsonValue& v);
std::string json_repr(const JsonValue& v);

// float(v): numbers, booleans and number texts; TypeError for null, lists, dicts,
// ValueError for other texts (the interpreter's messages).
double json_float_of_other(const JsonValue& v);  // the non-number kinds
inline double json_float(const JsonValue& v) {
  double d;  // a number of any kind, the common case (coordinates), without a call
  if (v.get_double().get(d) == simdjson::SUCCESS) return d;
  return json_float_of_other(v);
}

// int(v): integers, floats truncated, booleans, whole-number texts; TypeError for
// null, lists, dicts, ValueError for other texts and values beyond 64 bits.
std::int64_t json_int(const JsonValue& v);

// obj.get(key) of an object: the last field of that name, or nullopt.
std::optional<JsonValue> json_get(const JsonValue& obj, std::string_view key);

// obj.items() of an object: keys in first-seen order, each with its last value.
std::vector<std::pair<std::string_view, JsonValue>> json_items(const JsonValue& obj);

}  // namespace trevok::text
