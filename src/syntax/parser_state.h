// The parser's state and token operations, shared by the grammar files: declarations
// (parse_declarations.cpp), statements (parse_statements.cpp), expressions
// (parse_expressions.cpp) and string literals (parse_strings.cpp). One Parser lives for one
// call of parse(); every string interpolation gets a short-lived Parser over its own lexer.
// The parser pulls tokens from its lexer as it consumes them and holds only the current token
// and the one after it, so no pass ever holds a whole program's tokens.
//
// A parse function that fails returns an empty optional (or nullptr, or false) after recording
// exactly one diagnostic; callers abandon what they were building and pass the failure up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "syntax/diagnostic.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/program.h"
#include "syntax/token.h"

namespace quarn::syntax {

// A name read by expect_ident or expect_name: its text (viewing the source, or a keyword's
// fixed form) and its span.
struct NameToken {
  std::string_view text;
  Span span;
};

class Parser {
 public:
  // Reads the tokens of `lexer`, which must outlive the parser; the lexer keeps its own
  // diagnostics. `depth` is the nesting already used by an enclosing parser (non-zero for
  // string interpolations).
  explicit Parser(Lexer& lexer, std::size_t depth = 0);

  // program := item* ; recovers from failed items and never fails itself.
  Program parse_program();

  // One expression that uses up every token: the contents of a string interpolation.
  // Nothing when it fails or tokens are left over.
  std::optional<Expr> parse_interpolation();

  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  std::vector<Diagnostic> take_diagnostics() { return std::move(diagnostics_); }

 private:
  // Holds nesting levels for as long as it lives: enter() takes one more level, or reports
  // the nesting limit at the current token and refuses. Chains (operator and postfix loops)
  // enter once per link, since each link deepens the tree.
  class Nesting {
   public:
    explicit Nesting(Parser& parser) : parser_(parser) {}
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    ~Nesting() { parser_.depth_ -= held_; }
    [[nodiscard]] bool enter() {
      if (parser_.depth_ >= kMaxNesting) {
        return refuse();
      }
      ++parser_.depth_;
      ++held_;
      return true;
    }

   private:
    bool refuse();  // reports the nesting limit; false

    Parser& parser_;
    std::size_t held_ = 0;
  };

  // Collects the items of one list while it is parsed, on a stack that every open list of the
  // same node type shares (lists nest: a block in a match arm in a block), and take() moves
  // them into a vector of exactly their number. Appending to the list itself would leave up
  // to half of its storage unused for as long as the tree lives, and allocate several times.
  // Items of a list abandoned on failure are dropped when the builder goes.
  template <typename Node>
  class ListBuilder {
   public:
    explicit ListBuilder(Parser& parser)
        : stack_(std::get<std::vector<Node>>(parser.list_stacks_)), start_(stack_.size()) {}
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    ~ListBuilder() { stack_.erase(stack_.begin() + start_, stack_.end()); }

    void push(Node&& node) { stack_.push_back(std::move(node)); }
    std::vector<Node> take() {
      std::vector<Node> list(std::make_move_iterator(stack_.begin() + start_),
                             std::make_move_iterator(stack_.end()));
      stack_.erase(stack_.begin() + start_, stack_.end());
      return list;
    }

   private:
    std::vector<Node>& stack_;
    std::size_t start_;  // where this list's items begin on the stack
  };

  // Sets `no_record` for its lifetime and restores the previous value afterwards.
  class NoRecordScope {
   public:
    NoRecordScope(Parser& parser, bool value) : parser_(parser), saved_(parser.no_record_) {
      parser.no_record_ = value;
    }
    NoRecordScope(const NoRecordScope&) = delete;
    NoRecordScope& operator=(const NoRecordScope&) = delete;
    ~NoRecordScope() { parser_.no_record_ = saved_; }

   private:
    Parser& parser_;
    bool saved_;
  };

  // ---- token operations (parser_state.cpp) ----
  // The current token; the reference is good until the next advance().
  const Token& peek() const { return current_; }
  // The token after the current one (the Eof token at the end): the second token of
  // lookahead, used only where the grammar needs it.
  const Token& peek_next() const { return next_; }
  bool at(TokenKind kind) const { return current_.kind == kind; }
  // Consumes the current token (staying on Eof at the end) and returns it. Inline: the parser
  // calls it for every token, mostly ignoring the result.
  Token advance() {
    Token token = current_;
    prev_span_ = token.span;
    if (current_.kind != TokenKind::Eof) {
      current_ = next_;
      current_mark_ = next_mark_;
      if (next_.kind != TokenKind::Eof) {
        next_mark_ = lexer_.diagnostics().size();
        lexer_.next(next_);
      }
      ++consumed_;
    }
    return token;
  }
  // Consumes a token of `kind` if it is current; reports nothing otherwise.
  bool eat(TokenKind kind);
  // Consumes a token of `kind`, or reports "expected {}, found {}" and returns false. The
  // parser expects a token at nearly every step, so the common case is inline.
  bool expect(TokenKind kind) {
    if (at(kind)) {
      advance();
      return true;
    }
    return report_expected(kind);
  }
  // Consumes an identifier, or reports "expected an identifier, found {}".
  std::optional<NameToken> expect_ident() {
    if (at(TokenKind::Ident)) {
      NameToken name{current_.text, current_.span};
      advance();
      return name;
    }
    return report_expected_ident();
  }
  // The failures of expect() and expect_ident(): report, and give false or nothing.
  bool report_expected(TokenKind kind);
  std::optional<NameToken> report_expected_ident();
  // Consumes an identifier or any keyword (its source form), or reports "expected a name".
  std::optional<NameToken> expect_name();
  // Records an error diagnostic.
  void error(std::string message, Span span);
  // A span from `start` to the end of the most recently consumed token.
  Span span_from(std::size_t start) const { return {start, prev_span_.end}; }

  // ---- shared sub-grammars (parser_state.cpp) ----
  std::optional<TypeRef> parse_type();
  std::optional<TypeRef> parse_primary_type();
  std::optional<Path> parse_path();
  int parse_path_segment(ListBuilder<PathSegment>& segments);
  // Reads on from source offset `offset` with fresh tokens, dropping what was lexed past it
  // (with its diagnostics, from the `diagnostic_count`-th on).
  void relex_from(std::size_t offset, std::size_t diagnostic_count);
  // Takes tokens from the lexer again after text read outside the token stream.
  void refill_tokens();
  // Whether a line break separates the current token from the one consumed before it.
  bool on_new_line() const { return lexer_.has_line_break(prev_span_.end, current_.span.start); }
  std::optional<Budget> parse_budget();

  // Reads items with the member `parse_one` until `}` or end of input, appending them to `out`,
  // then expects the `}`. Fails as soon as an item fails.
  template <typename Node>
  bool parse_items_to_close_brace(std::optional<Node> (Parser::*parse_one)(),
                                  std::vector<Node>& out) {
    ListBuilder<Node> items(*this);
    while (!at(TokenKind::RBrace) && !at(TokenKind::Eof)) {
      std::optional<Node> item = (this->*parse_one)();
      if (!item) {
        return false;
      }
      items.push(std::move(*item));
    }
    out = items.take();
    return expect(TokenKind::RBrace);
  }

  // ---- declarations (parse_declarations.cpp) ----
  bool parse_item(ListBuilder<Item>& items);
  // Recovery after a failed item: skips to a token that can start a fresh item.
  void skip_to_synchronising_token();
  std::optional<EndpointDecl> parse_endpoint();
  std::optional<ConfigEntry> parse_config_entry();
  bool at_config_values_end() const;
  std::optional<TypeDecl> parse_type_decl();
  std::optional<FieldDecl> parse_field();
  std::optional<Constraint> parse_constraint();
  std::optional<FlowDecl> parse_flow();
  std::optional<Param> parse_param();
  std::optional<MockDecl> parse_mock();
  std::optional<MockRoute> parse_mock_route();
  std::optional<TestDecl> parse_test();
  std::optional<ServerDecl> parse_server();
  std::optional<RouteDecl> parse_route();

  // ---- statements (parse_statements.cpp) ----
  std::optional<Block> parse_block();
  std::optional<Stmt> parse_statement();
  std::optional<Binding> parse_binding();
  bool at_fan_out() const;
  std::optional<FanOut> parse_fan_out();
  std::optional<Stmt> parse_fetch();
  bool parse_fetch_clauses(FetchStmt& fetch);
  bool refuse_stray_clause(const char* after);
  bool parse_query_params(FetchStmt& fetch);
  bool parse_headers(FetchStmt& fetch);
  // A record key, field name or header name: a name (keywords included) or a plain string.
  std::optional<std::pair<std::string, Span>> parse_entry_name();
  std::optional<PipelineOp> parse_stage();
  std::optional<Expr> parse_by_key();

  // ---- expressions (parse_expressions.cpp) ----
  std::optional<Expr> parse_expr();
  std::optional<Expr> parse_binary(int min_level);
  void parse_binary_links(std::optional<Expr>& lhs, int min_level);
  std::optional<Expr> parse_unary();
  std::optional<Expr> parse_prefixed();
  bool at_index_bracket() const;
  std::optional<Expr> parse_postfix();
  void parse_postfix_links(std::optional<Expr>& expr);
  bool parse_call_args(std::vector<Expr>& args);
  std::optional<Expr> parse_primary();
  std::optional<Expr> parse_leaf();
  std::optional<Expr> parse_group();
  std::optional<Expr> parse_lambda();
  std::optional<Expr> parse_record(bool typed);
  std::optional<Expr> parse_list();
  std::optional<Expr> parse_match();
  std::optional<MatchArm> parse_arm();
  std::optional<ArmBody> parse_arm_chain();
  std::optional<Pattern> parse_pattern();

  // ---- string literals (parse_strings.cpp) ----
  Expr parse_string_literal(const Token& token);
  std::optional<Expr> parse_interpolated(std::string_view inner, std::size_t offset);

  Lexer& lexer_;
  Token current_;  // never past the Eof token
  Token next_;     // the token after `current_`; Eof once `current_` is Eof
  // The lexer's diagnostic count before it read `current_` and `next_`: what to keep when the
  // text after a path's `/` is read again as path text.
  std::size_t current_mark_ = 0;
  std::size_t next_mark_ = 0;
  std::size_t consumed_ = 0;  // tokens consumed so far: how far the parser has moved
  std::vector<Diagnostic> diagnostics_;
  Span prev_span_;          // span of the most recently consumed token
  bool no_record_ = false;  // while true, `Ident {` is not read as a typed record literal
  std::size_t depth_ = 0;   // nesting levels currently held, at most kMaxNesting
  // The stacks of the ListBuilders, one per node type that lists are built of.
  std::tuple<std::vector<Item>, std::vector<Stmt>, std::vector<MatchArm>, std::vector<FieldDecl>,
             std::vector<ConfigEntry>, std::vector<MockRoute>, std::vector<Expr>,
             std::vector<PipelineOp>, std::vector<QueryParam>, std::vector<PathSegment>,
             std::vector<HeaderEntry>, std::vector<StrPart>>
      list_stacks_;
};

}  // namespace quarn::syntax
