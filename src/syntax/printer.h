// The canonical printer: one fixed text per node of the program model, independent of the
// source's layout. Later stages use the text as a value (duplicate-request keys, the explain
// report, assertion messages), so different trees always print differently, and the text of a
// parsed expression parses back to the same tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "syntax/program.h"

namespace quarn::syntax {

// Every statement of `stmts` on its own line, indented by two spaces per `level`.
std::string print_stmts(const std::vector<Stmt>& stmts, int level);

// One statement's text at `level`, without indentation or line feed.
std::string print_stmt(const Stmt& stmt, int level);

// An expression; `level` only matters for `match`, whose arms are indented below it.
std::string print_expr(const Expr& expr, int level = 0);

std::string print_op(const PipelineOp& op);
std::string print_pattern(const Pattern& pattern);
std::string print_binding(const Binding& binding);
// `for NAME in EXPR` and, when written, ` max N`.
std::string print_fan_out(const FanOut& fan_out);
std::string print_type(const TypeRef& type);

// Whether `text` can be written bare where a name goes: letters, digits and `_`, not starting
// with a digit (keywords included, as record keys and field names accept them).
bool is_plain_name(std::string_view text);

// A record key, field name or header name as source text: bare when it is a plain name, else a
// string literal (`"User-Agent"`).
std::string print_name(const std::string& name);

// The path as written: "/" before every segment, literal text as it stands in the source, a
// parameter as "{expr}", joined parts without "/"; "/" for no segments.
std::string print_path(const Path& path);

}  // namespace quarn::syntax
