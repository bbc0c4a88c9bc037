// The lowered form of a program's declarations: what the runtime needs of its `type` and
// `contract` records (to check response bodies) and of its `mock`s (to answer requests), made
// from the checked tree once per compilation (lower_declarations). Types are reduced to the
// shapes a contract check walks; constraint bounds and mock responses are lowered expressions.
//
// Nothing here depends on the program tree.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/lowered.h"

namespace quarn::lowered {

// A written type as a contract check reads it.
struct TypeShape {
  struct Named {  // a declared record, a built-in type or an unknown name
    std::string name;
  };
  struct List {  // T[]
    Ptr<TypeShape> element;
  };
  struct Optional {  // T?
    Ptr<TypeShape> inner;
  };
  struct Result {  // Result<T, E>, written with both arguments
    Ptr<TypeShape> success;
  };
  struct Response {  // Response<T>
    Ptr<TypeShape> body;
  };
  struct Other {};  // a union, another generic, Result or Response of another arity
  using Node = std::variant<Named, List, Optional, Result, Response, Other>;
  Node node;
};

// `where ...` on a field: a range (`in lo..hi`) or a comparison (`>= 0`), of the value or of its
// length. Bounds are evaluated afresh at each check, with no program variables in scope.
struct FieldConstraint {
  struct InRange {
    Code lo;
    Code hi;
  };
  struct Compare {
    BinaryOp op;            // one of Eq Ne Lt Le Gt Ge
    std::string_view text;  // the operator as written, for messages: ">=" (static storage)
    Code value;
  };
  bool on_length = false;
  std::variant<InRange, Compare> node;
};

struct RecordField {
  std::string name;
  TypeShape type;
  std::optional<FieldConstraint> constraint;
};

// Declared record name -> its fields in declaration order, ordered by name (byte order).
using RecordTable = std::map<std::string, std::vector<RecordField>, std::less<>>;

// One part of a mock route's path: a literal matched byte for byte, or a parameter that matches
// any non-empty text and binds it, as a string, to the name `text`. A `joined` part continues
// the piece of the part before it (`{name}.json`).
struct RouteSegment {
  bool is_param = false;
  std::string text;  // the literal text as a request carries it (percent-encoded), or the bound
                     // variable name ("_" for `{x.y}`, `{1}`)
  bool joined = false;
};

// A mock route's response expression. When it is a plain name, or a call of one, `name` holds
// that name and `payload` the call's first argument: the runtime answers with an error when the
// name is one of its error kinds, and evaluates `value` otherwise.
struct MockAnswer {
  std::string name;  // empty when the expression is neither
  std::optional<Code> payload;
  Code value;
};

struct MockRoute {
  std::string method;                  // as written: neither upper-cased nor validated
  std::vector<RouteSegment> segments;  // empty for the root path
  MockAnswer answer;
};

struct Mock {
  std::string name;
  std::vector<MockRoute> routes;  // in declaration order
};

// Everything the runtime reads of a program's declarations.
struct Declarations {
  RecordTable records;
  std::vector<Mock> mocks;  // in source order; of two with one name the later one counts
};

}  // namespace quarn::lowered
