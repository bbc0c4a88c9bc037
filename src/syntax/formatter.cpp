// The formatter. It works on the token list, not on the tree: tokens are written back exactly as
// they stand in the source and only the white space between them is chosen anew, which is what
// makes formatting unable to change a program. The tree is read for what tokens alone cannot
// tell: where statements, entries, fields and match arms begin (each gets a line of its own in a
// multi-line block), and which `<`, `>`, `[` and `]` belong to a type. Comments are not tokens;
// they are recovered from the gaps between token spans.
//
// A bracket pair is laid out on several lines when the source breaks a line directly inside it
// (not inside a nested pair) or when it holds two or more statements, entries or arms; every
// such decision depends only on the tokens, the tree and where line breaks already are, and the
// output keeps every line break of the input, so a second run decides everything the same way.
#include "syntax/formatter.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "support/overloaded.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace quarn::syntax {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kIndentStep = 2;

// A `//` comment in a gap, with the number of line feeds between it and what precedes it.
struct Comment {
  std::string_view text;  // from "//" to the end of its line, trailing white space dropped
  std::size_t newlines_before = 0;
};

// The white space and comments between two tokens.
struct Gap {
  std::vector<Comment> comments;
  std::size_t newlines_after = 0;  // line feeds after the last comment (or in the whole gap)

  // A comment runs to the end of its line, so a gap with one always breaks the line.
  bool has_newline() const { return newlines_after > 0 || !comments.empty(); }
};

// The role a token plays inside a type as written, where spacing differs from expressions.
enum class TypeMark : std::uint8_t { None, GenericOpen, GenericClose, GenericComma, ListSuffix };

bool is_opener(TokenKind kind) {
  return kind == TokenKind::LBrace || kind == TokenKind::LParen || kind == TokenKind::LBracket;
}

bool is_closer(TokenKind kind) {
  return kind == TokenKind::RBrace || kind == TokenKind::RParen || kind == TokenKind::RBracket;
}

// Tokens after which a `.` reads a field and a `-` subtracts, rather than starting an operand.
bool ends_operand(TokenKind kind) {
  switch (kind) {
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Str:
    case TokenKind::Duration:
    case TokenKind::Ident:
    case TokenKind::EnvVar:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
    case TokenKind::RParen:
    case TokenKind::RBracket:
    case TokenKind::RBrace:
      return true;
    default:
      return false;
  }
}

Gap read_gap(std::string_view gap) {
  Gap out;
  std::size_t newlines = 0;
  std::size_t pos = 0;
  while (pos < gap.size()) {
    if (gap[pos] == '\n') {
      ++newlines;
      ++pos;
    } else if (gap.compare(pos, 2, "//") == 0) {
      std::size_t end = std::min(gap.find('\n', pos), gap.size());
      std::string_view text = gap.substr(pos, end - pos);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
      }
      out.comments.push_back(Comment{text, newlines});
      newlines = 0;
      pos = end;
    } else {
      ++pos;  // a space, tab or carriage return: error-free text has nothing else in a gap
    }
  }
  out.newlines_after = newlines;
  return out;
}

class Formatter {
 public:
  Formatter(std::string_view text, std::vector<Token> tokens) : text_(text) {
    tokens_ = std::move(tokens);
    tokens_.pop_back();  // the Eof token; its gap is the text's tail
    reset_tables();
  }

  std::string run(const Program& program) {
    read_gaps();
    match_brackets();
    for (const Item& item : program.items) {
      mark_item(item);
    }
    decide_multi_line();
    return emit();
  }

 private:
  void reset_tables() {
    std::size_t n = tokens_.size();
    partner_.assign(n, kNone);
    enclosing_.assign(n, kNone);
    element_start_.assign(n, false);
    element_count_.assign(n, 0);
    type_mark_.assign(n, TypeMark::None);
    multi_line_.assign(n, false);
    opener_line_indent_.assign(n, 0);
  }

  // -------------------------------------------------------------------------------------------
  // Reading the source
  // -------------------------------------------------------------------------------------------

  void read_gaps() {
    std::size_t previous_end = 0;
    for (const Token& token : tokens_) {
      gaps_.push_back(read_gap(text_.substr(previous_end, token.span.start - previous_end)));
      previous_end = token.span.end;
    }
    gaps_.push_back(read_gap(text_.substr(previous_end)));
  }

  // Pairs every bracket with its partner and records the innermost open bracket around every
  // token (for a closer, the bracket it closes). Text that parsed has balanced brackets.
  void match_brackets() {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      TokenKind kind = tokens_[i].kind;
      if (is_closer(kind) && !open.empty()) {
        partner_[i] = open.back();
        partner_[open.back()] = i;
        enclosing_[i] = open.back();
        open.pop_back();
        continue;
      }
      enclosing_[i] = open.empty() ? kNone : open.back();
      if (is_opener(kind)) {
        open.push_back(i);
      }
    }
  }

  // The index of the token that starts at byte `offset`, if one does (spans inside a string
  // literal's interpolation start inside a token and have none).
  std::optional<std::size_t> token_at(std::size_t offset) const {
    auto found = std::lower_bound(
        tokens_.begin(), tokens_.end(), offset,
        [](const Token& token, std::size_t value) { return token.span.start < value; });
    if (found == tokens_.end() || found->span.start != offset) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(found - tokens_.begin());
  }

  bool kind_at(std::size_t index, TokenKind kind) const {
    return index < tokens_.size() && tokens_[index].kind == kind;
  }

  // -------------------------------------------------------------------------------------------
  // What the tree adds: element starts and types
  // -------------------------------------------------------------------------------------------

  // Marks the token at `span` as the start of one element of its enclosing bracket pair;
  // `counts` elements make a pair multi-line once there are two of them.
  void mark_element(Span span, bool counts = true) {
    std::optional<std::size_t> index = token_at(span.start);
    if (!index) {
      return;
    }
    element_start_[*index] = true;
    std::size_t pair = enclosing_[*index];
    if (counts && pair != kNone) {
      ++element_count_[pair];
    }
  }

  // A written type whose first token sits `offset` tokens after the token at `span`.
  void mark_type_after(Span span, std::size_t offset) {
    if (std::optional<std::size_t> index = token_at(span.start)) {
      mark_type(*index + offset);
    }
  }

  // type := primary ( `|` primary )*  from token `i`; returns the index after it.
  std::size_t mark_type(std::size_t i) {
    i = mark_primary_type(i);
    while (kind_at(i, TokenKind::Pipe)) {
      i = mark_primary_type(i + 1);
    }
    return i;
  }

  // primary := ident [ `<` type,* `>` ] ( `[` `]` | `?` )*
  std::size_t mark_primary_type(std::size_t i) {
    if (!kind_at(i, TokenKind::Ident)) {
      return i;
    }
    ++i;
    if (kind_at(i, TokenKind::Lt)) {
      type_mark_[i++] = TypeMark::GenericOpen;
      while (i < tokens_.size() && !kind_at(i, TokenKind::Gt)) {
        std::size_t next = mark_type(i);
        if (kind_at(next, TokenKind::Comma)) {
          type_mark_[next++] = TypeMark::GenericComma;
        } else if (next == i) {
          return i;  // not a type after all; leave the rest alone
        }
        i = next;
      }
      if (kind_at(i, TokenKind::Gt)) {
        type_mark_[i++] = TypeMark::GenericClose;
      }
    }
    while (true) {
      if (kind_at(i, TokenKind::LBracket) && kind_at(i + 1, TokenKind::RBracket)) {
        type_mark_[i] = TypeMark::ListSuffix;
        type_mark_[i + 1] = TypeMark::ListSuffix;
        i += 2;
      } else if (kind_at(i, TokenKind::Question)) {
        ++i;
      } else {
        return i;
      }
    }
  }

  void mark_item(const Item& item) {
    std::visit(Overloaded{
                   [&](const Stmt& stmt) {
                     mark_element(stmt.span);
                     mark_stmt(stmt);
                   },
                   [&](const EndpointDecl& decl) {
                     mark_element(decl.span);
                     mark_config(decl.config);
                   },
                   [&](const TypeDecl& decl) {
                     mark_element(decl.span);
                     for (const FieldDecl& field : decl.fields) {
                       mark_element(field.span);
                       mark_type_after(field.span, 2);
                       if (field.constraint) {
                         mark_constraint(*field.constraint);
                       }
                     }
                   },
                   [&](const FlowDecl& decl) { mark_flow(decl); },
                   [&](const MockDecl& decl) {
                     mark_element(decl.span);
                     for (const MockRoute& route : decl.routes) {
                       mark_element(route.span);
                       mark_expr(route.response);
                     }
                   },
                   [&](const TestDecl& decl) {
                     mark_element(decl.span);
                     mark_block(decl.body);
                   },
                   [&](const ServerDecl& decl) {
                     mark_element(decl.span);
                     mark_config(decl.config);
                     for (const RouteDecl& route : decl.routes) {
                       mark_element(route.span);
                       mark_block(route.body);
                     }
                   },
               },
               item.node);
  }

  void mark_flow(const FlowDecl& flow) {
    mark_element(flow.span);
    for (const Param& param : flow.params) {
      mark_type_after(param.span, 2);
    }
    std::optional<std::size_t> name = token_at(flow.name_span.start);
    if (flow.return_type && name && kind_at(*name + 1, TokenKind::LParen)) {
      std::size_t close = partner_[*name + 1];
      if (close != kNone && kind_at(close + 1, TokenKind::Arrow)) {
        mark_type(close + 2);
      }
    }
    mark_block(flow.body);
  }

  void mark_config(const std::vector<ConfigEntry>& config) {
    for (const ConfigEntry& entry : config) {
      mark_element(entry.span);
      for (const Expr& value : entry.values) {
        mark_expr(value);
      }
    }
  }

  void mark_constraint(const Constraint& constraint) {
    std::visit(Overloaded{
                   [&](const Constraint::InRange& range) {
                     mark_expr(range.lo);
                     mark_expr(range.hi);
                   },
                   [&](const Constraint::Compare& compare) { mark_expr(compare.value); },
               },
               constraint.node);
  }

  // Only a block written with braces has elements of its own: a route's expression body is
  // stored as a block too.
  void mark_block(const Block& block) {
    std::optional<std::size_t> open = token_at(block.span.start);
    if (!open || tokens_[*open].kind != TokenKind::LBrace) {
      for (const Stmt& stmt : block.stmts) {
        mark_stmt(stmt);
      }
      return;
    }
    for (const Stmt& stmt : block.stmts) {
      mark_element(stmt.span);
      mark_stmt(stmt);
    }
  }

  // A std::optional<Binding> or an OptionalBox<Binding>.
  template <typename MaybeBinding>
  void mark_binding(const MaybeBinding& binding) {
    if (binding && binding->ty) {
      mark_type_after(binding->span, 2);
    }
  }

  void mark_stmt(const Stmt& stmt) {
    std::visit(Overloaded{
                   [&](const Stmt::Let& let) { mark_expr(let.value); },
                   [&](const Stmt::Log& log) { mark_expr(log.value); },
                   [&](const Stmt::Parallel& parallel) { mark_block(parallel.body); },
                   [&](const Stmt::Return& ret) {
                     if (ret.value) {
                       mark_expr(*ret.value);
                     }
                   },
                   [&](const Stmt::Assert& assert_stmt) { mark_expr(assert_stmt.cond); },
                   [](const Stmt::UsingMock&) {},
                   [&](const Stmt::ExprStmt& expr_stmt) {
                     mark_expr(expr_stmt.expr);
                     if (expr_stmt.fan_out) {
                       mark_expr(expr_stmt.fan_out->list);
                     }
                     mark_binding(expr_stmt.bind);
                   },
                   [&](const Stmt::Fetch& fetch) { mark_fetch(*fetch); },
               },
               stmt.node);
  }

  void mark_fetch(const FetchStmt& fetch) {
    if (fetch.body) {
      mark_expr(*fetch.body);
    }
    for (const QueryParam& param : fetch.params) {
      mark_element(param.span, false);
      mark_expr(param.value);
    }
    for (const HeaderEntry& header : fetch.headers) {
      mark_element(header.span, false);
      mark_expr(header.value);
    }
    for (const PipelineOp& op : fetch.pipeline) {
      mark_pipeline_op(op);
    }
    if (fetch.fan_out) {
      mark_expr(fetch.fan_out->list);
    }
    mark_binding(fetch.bind);
  }

  void mark_pipeline_op(const PipelineOp& op) {
    std::visit(Overloaded{
                   [&](const PipelineOp::Filter& filter) { mark_expr(filter.pred); },
                   [&](const PipelineOp::Map& map) { mark_expr(map.expr); },
                   [&](const PipelineOp::Sort& sort) { mark_expr(sort.key); },
                   [&](const PipelineOp::Limit& limit) { mark_expr(limit.count); },
                   [&](const PipelineOp::Skip& skip) { mark_expr(skip.count); },
                   [](const PipelineOp::Reverse&) {},
                   [&](const PipelineOp::Unique& unique) {
                     if (unique.by) {
                       mark_expr(*unique.by);
                     }
                   },
                   [](const PipelineOp::Flatten&) {},
                   [](const PipelineOp::Count&) {},
                   [&](const PipelineOp::Sum& sum) {
                     if (sum.by) {
                       mark_expr(*sum.by);
                     }
                   },
               },
               op.node);
  }

  // Expressions matter only for the match arms and blocks they may hold. Interpolations lie
  // inside string tokens and are left as written.
  void mark_expr(const Expr& expr) {
    if (const auto* match = std::get_if<Expr::MatchExpr>(&expr.node)) {
      mark_match(*match);
      return;
    }
    visit_operands(expr, [&](const Expr& operand) { mark_expr(operand); });
  }

  void mark_match(const Expr::MatchExpr& match) {
    mark_expr(*match.scrutinee);
    for (const MatchArm& arm : match.arms) {
      mark_element(arm.span);
      std::visit(Overloaded{
                     [&](const ArmBody::ExprBody& body) { mark_expr(body.expr); },
                     [&](const ArmBody::BlockBody& body) { mark_block(body.block); },
                     [&](const ArmBody::Retry& retry) {
                       for (const RetryStep& step : retry.steps) {
                         mark_expr(step.expr);
                       }
                     },
                 },
                 arm.body.node);
    }
  }

  // -------------------------------------------------------------------------------------------
  // Layout decisions
  // -------------------------------------------------------------------------------------------

  // A comma that separates the elements of the bracket pair around it (not the arguments of a
  // generic type, which share the pair's depth).
  bool is_separating_comma(std::size_t i) const {
    return tokens_[i].kind == TokenKind::Comma && type_mark_[i] != TypeMark::GenericComma;
  }

  void decide_multi_line() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      std::size_t pair = enclosing_[i];
      if (pair != kNone && gaps_[i].has_newline()) {
        multi_line_[pair] = true;
      }
      if (is_opener(tokens_[i].kind) && element_count_[i] >= 2) {
        multi_line_[i] = true;
      }
    }
    // The first token in a pair and every token after one of its commas start elements too.
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      std::size_t pair = enclosing_[i];
      if (pair == kNone || is_closer(tokens_[i].kind)) {
        continue;
      }
      if (i == pair + 1 || (is_separating_comma(i - 1) && enclosing_[i - 1] == pair)) {
        element_start_[i] = true;
      }
    }
  }

  // Whether token `i` must begin a line whatever the source did.
  bool forced_break(std::size_t i) const {
    std::size_t pair = enclosing_[i];
    if (pair == kNone) {
      return element_start_[i];
    }
    return multi_line_[pair] && (is_closer(tokens_[i].kind) || element_start_[i]);
  }

  // The indentation of a line that token `i` begins.
  std::size_t indent_of(std::size_t i) const {
    std::size_t pair = enclosing_[i];
    if (pair == kNone) {
      return element_start_[i] ? 0 : kIndentStep;
    }
    if (is_closer(tokens_[i].kind)) {
      return opener_line_indent_[pair];
    }
    std::size_t content = opener_line_indent_[pair] + kIndentStep;
    return element_start_[i] ? content : content + kIndentStep;
  }

  std::string_view token_text(std::size_t i) const {
    const Span& span = tokens_[i].span;
    return text_.substr(span.start, span.end - span.start);
  }

  bool is_unary_minus(std::size_t i) const {
    return tokens_[i].kind == TokenKind::Minus && (i == 0 || !ends_operand(tokens_[i - 1].kind));
  }

  // Whether the spacing table puts no space between tokens `i - 1` and `i` on one line.
  bool wants_tight(std::size_t i) const {
    std::size_t a = i - 1;
    TokenKind left = tokens_[a].kind;
    TokenKind right = tokens_[i].kind;
    if (type_mark_[i] == TypeMark::GenericOpen || type_mark_[i] == TypeMark::GenericClose ||
        type_mark_[i] == TypeMark::ListSuffix || type_mark_[a] == TypeMark::GenericOpen ||
        (type_mark_[a] == TypeMark::ListSuffix && left == TokenKind::LBracket)) {
      return true;
    }
    switch (right) {
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::Comma:
      case TokenKind::Colon:
      case TokenKind::Question:
      case TokenKind::DotDot:
        return true;
      case TokenKind::RBrace:
        return left == TokenKind::LBrace;
      case TokenKind::Dot:
        return ends_operand(left) || left == TokenKind::LParen || left == TokenKind::LBracket ||
               left == TokenKind::Ellipsis || left == TokenKind::Dot || is_unary_minus(a);
      case TokenKind::LParen:
        return left == TokenKind::Ident || left == TokenKind::RParen || left == TokenKind::Wait ||
               left == TokenKind::Budget || is_unary_minus(a);
      case TokenKind::LBracket:
        // Written right after an operand, `[` indexes it; a space there makes it a list.
        return ends_operand(left) && tokens_[i].span.start == tokens_[a].span.end;
      default:
        break;
    }
    switch (left) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::Dot:
      case TokenKind::DotDot:
      case TokenKind::Ellipsis:
        return true;
      case TokenKind::Minus:
        return is_unary_minus(a);
      default:
        return false;
    }
  }

  // Whether tokens `i - 1` and `i`, written with nothing between them, still read as the same
  // two tokens (`1 s` would become a duration, `- >` an arrow).
  bool joins_safely(std::size_t i) const {
    std::string_view left = token_text(i - 1);
    std::string joined(left);
    joined += token_text(i);
    LexResult lexed = tokenize(joined);
    return lexed.diagnostics.empty() && lexed.tokens.size() == 3 &&
           lexed.tokens[0].kind == tokens_[i - 1].kind && lexed.tokens[0].span.end == left.size() &&
           lexed.tokens[1].kind == tokens_[i].kind;
  }

  // -------------------------------------------------------------------------------------------
  // Writing
  // -------------------------------------------------------------------------------------------

  void new_line(std::size_t indent, bool blank) {
    out_ += '\n';
    if (blank) {
      out_ += '\n';
    }
    out_.append(indent, ' ');
    line_indent_ = indent;
  }

  // Writes the comments of the gap before token `i` (`i` == the token count: the end of the
  // text) and says whether one was written.
  void write_comments(std::size_t i) {
    const Gap& gap = gaps_[i];
    bool at_end = i == tokens_.size();
    bool after_opener = i > 0 && is_opener(tokens_[i - 1].kind);
    std::size_t indent = 0;
    if (!at_end) {
      indent = is_closer(tokens_[i].kind) ? indent_of(i) + kIndentStep : indent_of(i);
    }
    for (std::size_t k = 0; k < gap.comments.size(); ++k) {
      const Comment& comment = gap.comments[k];
      if (out_.empty()) {
        out_ += comment.text;
      } else if (k == 0 && comment.newlines_before == 0) {
        out_ += ' ';
        out_ += comment.text;  // a trailing comment stays on its line
      } else {
        new_line(indent, comment.newlines_before >= 2 && !(k == 0 && after_opener));
        out_ += comment.text;
      }
    }
  }

  std::string emit() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Gap& gap = gaps_[i];
      write_comments(i);
      if (out_.empty()) {
        line_indent_ = 0;
      } else if (!gap.comments.empty() || gap.newlines_after > 0 || forced_break(i)) {
        bool blank = gap.newlines_after >= 2 && !is_closer(tokens_[i].kind) &&
                     !(gap.comments.empty() && is_opener(tokens_[i - 1].kind));
        new_line(indent_of(i), blank);
      } else if (!wants_tight(i) || !joins_safely(i)) {
        out_ += ' ';
      }
      if (is_opener(tokens_[i].kind)) {
        opener_line_indent_[i] = line_indent_;
      }
      out_ += token_text(i);
    }
    write_comments(tokens_.size());
    if (!out_.empty()) {
      out_ += '\n';
    }
    return std::move(out_);
  }

  std::string_view text_;
  std::vector<Token> tokens_;               // the source's tokens, without Eof
  std::vector<Gap> gaps_;                   // [i]: before token i; [size]: after the last token
  std::vector<std::size_t> partner_;        // the matching bracket of a bracket, else kNone
  std::vector<std::size_t> enclosing_;      // the innermost opener around a token, or kNone
  std::vector<bool> element_start_;         // begins a statement, entry, arm, item or argument
  std::vector<std::size_t> element_count_;  // per opener: statements, entries and arms inside
  std::vector<TypeMark> type_mark_;
  std::vector<bool> multi_line_;                 // per opener: its pair spans several lines
  std::vector<std::size_t> opener_line_indent_;  // per opener: indentation of its line
  std::size_t line_indent_ = 0;                  // indentation of the line being written
  std::string out_;
};

}  // namespace

FormatResult format_source(std::string_view text) {
  ParseResult parsed = parse(text);
  if (has_errors(parsed.diagnostics)) {
    std::vector<Diagnostic> errors;
    for (Diagnostic& diagnostic : parsed.diagnostics) {
      if (diagnostic.is_error()) {
        errors.push_back(std::move(diagnostic));
      }
    }
    return FormatResult{{}, std::move(errors)};
  }
  LexResult lexed = tokenize(text);
  // A path is written as it stands: its text becomes one token of its own.
  merge_path_tokens(lexed.tokens, path_spans(parsed.program));
  return FormatResult{Formatter(text, std::move(lexed.tokens)).run(parsed.program), {}};
}

}  // namespace quarn::syntax
