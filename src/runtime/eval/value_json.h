// Conversions between runtime values and JSON text: response bodies are read straight into
// Values by the shared JSON reader (support/json), request bodies are written as compact JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/eval/value.h"
#include "support/json.h"
#include "support/result.h"

namespace quarn::runtime {

// The Value of the one JSON document in `text` (space, tab, line feed and carriage return may
// surround it). Integers that fit 64 signed bits become Int, larger integers and numbers with
// a fraction or exponent Float; of duplicate object members the last wins. Fails with a
// description naming line and column when `text` is not a document, holds invalid UTF-8, or
// nests deeper than kMaxJsonNesting.
Result<Value> value_from_json(std::string_view text);

// Asked about each record element of a top-level array before it is built: `admit` sees the
// record with only the members named in `fields` (which must be all it reads of it), and only a
// record it admits is built whole and handed to `on_admitted` instead of the reader's usual
// callback. Other elements are not asked.
struct ElementProbe {
  std::vector<std::string> fields;
  std::function<bool(const Value&)> admit;
  std::function<void(Value)> on_admitted;
};

// Reads `text` as value_from_json does, except that when the document is an array its elements
// go to `on_element`, in order, each as soon as it is complete, and the array itself is never
// built: a large body then needs memory only for the elements the caller keeps. The result is
// the document's value when it is not an array, nullopt when it was, or value_from_json's
// failure (elements before the fault have been handed over by then). With `keep`, the elements
// that are records hold only the members named there; the others are never built (the whole
// text is still read and checked, so the outcome is the same). With `probe`, record elements are
// built only once it admits them (see ElementProbe).
Result<std::optional<Value>> read_json_elements(std::string_view text,
                                                const std::function<void(Value)>& on_element,
                                                const std::vector<std::string>* keep = nullptr,
                                                const ElementProbe* probe = nullptr);

// Whether value_from_json would accept `text`; nothing is built. `valid_utf8`: the caller knows
// `text` is valid UTF-8 (a live response body is), so that is not checked again.
bool is_json_document(const std::string& text, bool valid_utf8 = false);

// read_json_elements for a `text` that is_json_document accepts, giving the memory of the text
// back to the system as the reader leaves it behind, so a large body and the elements kept
// from it are not held in full at the same time. The text is read in place, so afterwards it
// holds zeros and fragments: its buffer must be the caller's own and is not to be read again.
std::optional<Value> read_json_elements_releasing(std::string& text,
                                                  const std::function<void(Value)>& on_element,
                                                  const std::vector<std::string>* keep = nullptr,
                                                  const ElementProbe* probe = nullptr);

// The value of a response body: its JSON document, or the text itself as a string when it is
// not JSON.
Value body_value(std::string text);

// The compact JSON text of `value`: NaN and infinities as null, a Duration as its
// milliseconds, Ok as {"$ok":value}, Err as {"$err":kind}; map members in key order.
std::string value_to_json(const Value& value);

}  // namespace quarn::runtime
