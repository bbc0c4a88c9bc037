// The lowered form of expressions: what the runtime evaluates. It is made from the checked tree
// once (lower.h) and says everything by index or enum value: a variable is a slot of its frame,
// a built-in function, method, operator or pipeline operator an enum value, a literal its
// decoded value. Names survive only where they are data (record keys, field names, error kinds)
// or where a runtime message shows them (an undefined variable).
//
// A Code is one lowered unit with its frame layout: the names it reads from its surroundings
// (`captures`, each with its slot) and the slots its own bindings use (lambda parameters,
// pattern bindings, the `let`s of a match arm block). Every read of a local slot follows the
// write that gives it its value, so a frame is filled once per run of the unit and its local
// slots are overwritten as evaluation goes.
//
// Nothing here depends on the program tree.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "analysis/builtins.h"
#include "support/pipeline_operator.h"

namespace quarn::lowered {

using Slot = std::uint32_t;
// No slot: a name that a unit lowered on its own does not find among a block's variables.
inline constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();

// A node of the lowered tree: immutable once lowered, so shared rather than copied; null where
// a part is absent.
template <typename T>
using Ptr = std::shared_ptr<const T>;

enum class UnaryOp { Not, Neg };
enum class BinaryOp { Add, Sub, Mul, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

using quarn::PipelineOperator;  // shared with the parser's operator table

// The methods an error value answers, one per row of error_methods.def.
enum class ErrorMethod {
#define QUARN_ERROR_METHOD(name, result, accessor) name,
#include "analysis/error_methods.def"
#undef QUARN_ERROR_METHOD
};

struct Expr;
struct Assertion;

struct Pattern {
  struct Wildcard {};
  struct Bind {
    Slot slot = 0;
    std::string name;
    Slot block = kNoSlot;  // of a statement-level match: the block variable it binds
  };
  // A constructor: `None`, `Some(p)`, `Ok(p)`, `Err(p)`; any other name never matches. Inside
  // `Err(...)` a constructor names an error kind and its sub-pattern reads the detail.
  struct Variant {
    enum class Kind { None, Some, Ok, Err, Other };
    Kind kind = Kind::Other;
    std::string name;
    Ptr<Pattern> inner;  // only the first sub-pattern is ever consulted; null when none
  };
  using Node = std::variant<Wildcard, Bind, Variant>;
  Node node;
};

// One statement of a match arm block as an expression-position match runs it.
struct ArmStatement {
  // Skip: `using mock`, which does nothing here; Unsupported: a fetch or fan-out, which only a
  // statement can make.
  enum class Kind { Let, Log, Return, Assert, Value, Skip, Unsupported };
  Kind kind = Kind::Value;
  Slot slot = 0;             // of a Let: where the value goes
  Ptr<Expr> expr;            // null for a bare `return`, Skip and Unsupported
  Ptr<Assertion> assertion;  // of an Assert
};

struct Arm {
  struct ExprBody {
    Ptr<Expr> expr;
  };
  struct BlockBody {
    std::vector<ArmStatement> statements;
  };
  struct Retry {};  // only a statement-level match can retry
  Pattern pattern;
  std::variant<ExprBody, BlockBody, Retry> body;
};

struct Expr {
  struct Int {
    std::int64_t value = 0;
  };
  struct Float {
    double value = 0;
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};
  struct Duration {
    std::uint64_t millis = 0;
  };
  struct Text {  // a string without interpolations
    std::string text;
  };
  struct Str {  // a string with interpolations: text parts and the expressions between them
    struct Part {
      std::string text;  // when `expr` is null
      Ptr<Expr> expr;
    };
    std::vector<Part> parts;
  };
  struct Var {
    Slot slot = 0;
    std::string name;  // for the message when the slot holds nothing
  };
  struct EnvVar {  // a variable of that name first, else the process environment
    Slot slot = 0;
    std::string name;
  };
  struct ImplicitField {  // .name on the pipeline item
    std::string name;
  };
  struct Field {
    Ptr<Expr> object;
    std::string name;
  };
  struct Index {
    Ptr<Expr> object;
    Ptr<Expr> index;
  };
  struct CallFunction {
    analysis::BuiltinFunction function;
    std::vector<Expr> args;
  };
  // `Err(...)`, which builds the error from the shape of its argument: none (kind "Error"), a
  // name (that kind), a call `Kind(payload)` (its first argument as the payload), or any other
  // expression, whose value becomes the error.
  struct MakeError {
    enum class Shape { Plain, Named, WithPayload, FromValue };
    Shape shape = Shape::Plain;
    std::string kind;
    Ptr<Expr> arg;  // the payload or the value; null when there is none
  };
  // `Type.fake(n)`: the receiver is never evaluated.
  struct Fake {
    Ptr<Expr> count;  // null when there is no argument
  };
  struct CallMethod {
    Ptr<Expr> object;
    // Exactly one of `method` and `error_method`, or neither for a name nobody answers.
    std::optional<analysis::BuiltinMethod> method;
    std::optional<ErrorMethod> error_method;
    std::vector<Expr> args;
  };
  struct Unary {
    UnaryOp op;
    Ptr<Expr> operand;
  };
  struct Binary {
    BinaryOp op;
    Ptr<Expr> lhs;
    Ptr<Expr> rhs;
  };
  struct Record {
    struct Entry {
      std::string key;
      Ptr<Expr> value;
    };
    std::vector<Entry> entries;
  };
  struct List {
    struct Item {
      bool spread = false;
      Ptr<Expr> value;
    };
    std::vector<Item> items;
  };
  struct Lambda {  // valid only where an argument is applied to list elements
    Slot param = 0;
    Ptr<Expr> body;
  };
  struct Match {
    Ptr<Expr> scrutinee;
    std::vector<Arm> arms;
  };
  // A call of anything else (a flow in expression position, an unknown name): null, its
  // arguments never evaluated.
  struct Opaque {};
  using Node = std::variant<Null, Int, Float, Bool, Duration, Text, Str, Var, EnvVar, ImplicitField,
                            Field, Index, CallFunction, MakeError, Fake, CallMethod, Unary, Binary,
                            Record, List, Lambda, Match, Opaque>;
  Node node;
};

// One stage of a fetch's pipeline. `arg` is the stage's expression when it has one (filter's
// predicate, map's projection, sort's key, limit's and skip's count, the optional key of unique
// and sum).
struct Stage {
  PipelineOperator op;
  Ptr<Expr> arg;
  bool descending = false;  // of a sort
  std::string_view name;    // the operator's first spelling, for messages (static text)
};

// The frame layout of a lowered unit: the names it reads from outside with the slot each goes
// to, and how many slots it needs in all. A unit lowered as part of a block also says where each
// name is found when the block runs: the block variable's slot, and, for the request parts and
// call arguments of a fan-out whose element has that name, that the element comes first.
struct Frame {
  struct Capture {
    std::string name;
    Slot slot = 0;
    Slot block = kNoSlot;
    bool element = false;
  };
  std::vector<Capture> captures;
  std::size_t size = 0;
};

// The variables of a block by slot: of the top-level script, a flow, a test or a route, and shared
// by the blocks of its statement-level match arms. Every name the block's units bind or read gets
// a slot as they are lowered, so a run finds each of them by index; a name read but never bound
// keeps an empty slot.
class BlockLayout {
 public:
  // The slot of `name`, given the next free one when it is new.
  Slot slot_of(std::string_view name);
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;  // by slot
  std::unordered_map<std::string, Slot> slots_;
};

// A lowered expression with its frame layout.
struct Code {
  Expr expr;
  Frame frame;
};

// A fetch's pipeline with its frame layout.
struct Pipeline {
  std::vector<Stage> stages;
  Frame frame;
};

// The text and the operands an `assert` failure shows: "assertion failed: " and `text`, and,
// when `operands` is set (a comparison whose sides can be evaluated again without being seen or
// reading the process environment), both sides' values.
struct Assertion {
  std::string text;
  std::optional<std::pair<Expr, Expr>> operands;
};

}  // namespace quarn::lowered
