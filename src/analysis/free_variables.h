// Free variables: the names an expression or statement reads from its surroundings. The planner
// uses them as the `reads` of operations, from which data dependencies follow.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/name_set.h"
#include "syntax/program.h"

namespace quarn::analysis {

// Adds the free variables of `expr` to `out`: a lambda's parameter and the names a match arm's
// pattern binds are not free in their bodies, and a block arm reads what its statements read
// minus every name its statements bind. Literals, `$NAME` and `.name` read nothing.
void add_free_variables(const syntax::Expr& expr, NameSet& out);

// Adds what the operation lowered from `stmt` reads: for a fetch the parameter path segments,
// the query values, the body and the stage arguments; for `parallel` the reads of all its
// statements; for any other statement its expression.
void add_statement_reads(const syntax::Stmt& stmt, NameSet& out);

// Working storage of the free-variable walk, kept by a caller that walks many statements so that
// each walk reuses it. Every name in it views the tree's strings; between walks it holds nothing
// but the last result of statement_reads.
struct FreeVariableScratch {
  std::vector<std::string_view> names;    // free names in reading order, repeats included
  std::vector<std::string_view> binders;  // names bound by the enclosing match arms, innermost last
  std::unordered_map<std::string_view, std::size_t> bound;  // enclosing binders per name
};

// The names add_statement_reads adds for `stmt`, sorted by bytes and unique, viewing the tree's
// strings. The list lives in `scratch` until its next walk.
std::span<const std::string_view> statement_reads(const syntax::Stmt& stmt,
                                                  FreeVariableScratch& scratch);

// Appends the names `pattern` binds, left to right.
void add_pattern_names(const syntax::Pattern& pattern, std::vector<std::string>& out);

// Appends the names bound by the operations `stmts` lower to: `let` names and the `-> name` of
// fetches and expression statements, looking through `parallel`, in statement order.
void add_block_bound_names(const std::vector<syntax::Stmt>& stmts, std::vector<std::string>& out);

}  // namespace quarn::analysis
