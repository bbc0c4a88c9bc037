// Answers about places in a document, read off the driver's analysis: the checker's symbol index
// for variables and fields, the parsed declarations for global names, the planned flows and the
// cost analysis for a flow's static cost, the printer for settings and types.
#include "lsp/document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

#include "analysis/cost.h"
#include "analysis/endpoint_settings.h"
#include "support/overloaded.h"
#include "syntax/lexer.h"
#include "syntax/pipeline_operators.h"
#include "syntax/printer.h"

namespace quarn::lsp {
namespace {

using analysis::SymbolIndex;
using syntax::Span;
using syntax::TokenKind;

// Completion vocabulary (pipeline operators and endpoint settings come from their own tables).
// The parser spells these out in its own code; the language server's tests
// parse every name offered here, so a rename there shows up as a failing test.
struct Word {
  // Both views point at string literals, which lets the tables be constexpr; completions() copies
  // them into strings that the result owns.
  std::string_view name;
  std::string_view detail;
};

constexpr std::array<Word, 3> kFetchClauses = {{
    {"body", "the request body: body { name: value }"},
    {"params", "query parameters: params { page: 2 }"},
    {"headers", "request headers: headers { Accept: \"text/plain\", \"X-Trace\": id }"},
}};

constexpr std::array<Word, 2> kServerSettings = {{
    {"base", "the base path of every route"},
    {"port", "the port to listen on"},
}};

// Put where the field name is still being typed. field_completions finds the resulting read by its
// position and not by this text, so the text only has to lex as one name.
constexpr std::string_view kPlaceholder = "quarn_completion_placeholder";

// Both ends are inclusive, so a cursor right behind the last character still counts: a span from 3
// to 6 contains offset 6. Two spans that touch both contain the offset they share, and the callers
// here take the first match.
bool contains(Span span, std::size_t offset) {
  return span.start <= offset && offset <= span.end;
}

// Keywords are included so that a name spelled like a keyword is still found; callers compare the
// text afterwards.
bool is_name_token(TokenKind kind) {
  return kind == TokenKind::Ident || syntax::is_keyword(kind);
}

std::string code_block(const std::string& code) {
  return "```quarn\n" + code + "\n```";
}

// An unbounded cost leaves out the request and parallel counts and reports only the hops. A
// bounded one with 1 request, 1 in parallel and 2 hops reads "≤ 1 request, up to 1 in parallel, 2
// hops deep".
std::string cost_text(const analysis::RequestCost& cost) {
  if (cost.unbounded) {
    return "static cost: unbounded requests (a fan-out without `max`), " +
           std::to_string(cost.hops) + " hop" + (cost.hops == 1 ? "" : "s") + " deep";
  }
  return "static cost: \u2264 " + std::to_string(cost.requests) + " request" +
         (cost.requests == 1 ? "" : "s") + ", up to " + std::to_string(cost.parallel) +
         " in parallel, " + std::to_string(cost.hops) + " hop" + (cost.hops == 1 ? "" : "s") +
         " deep";
}

// Only the limits that are set are listed: requests 10 and hops 2 give " budget(requests: 10,
// hops: 2)". The leading space lets signature() append the result directly.
std::string budget_text(const syntax::Budget& budget) {
  std::string parts;
  auto add = [&](const char* name, const std::optional<std::uint64_t>& limit) {
    if (limit) {
      parts += (parts.empty() ? "" : ", ") + std::string(name) + ": " + std::to_string(*limit);
    }
  };
  add("requests", budget.requests);
  add("parallel", budget.parallel);
  add("hops", budget.hops);
  return " budget(" + parts + ")";
}

// Rebuilds the head of the flow from its declaration instead of copying the source, so hover,
// completions and symbols show the same one-line form however the flow was laid out.
std::string signature(const syntax::FlowDecl& flow) {
  std::string text = "flow " + flow.name + "(";
  for (std::size_t i = 0; i < flow.params.size(); ++i) {
    text +=
        (i == 0 ? "" : ", ") + flow.params[i].name + ": " + syntax::print_type(flow.params[i].ty);
  }
  text += ")";
  if (flow.return_type) {
    text += " -> " + syntax::print_type(*flow.return_type);
  }
  if (flow.budget) {
    text += budget_text(*flow.budget);
  }
  return text;
}

// The declaration's settings as written in `text`, one entry per line.
std::string config_text(std::string_view text, const std::string& keyword, const std::string& name,
                        const std::vector<syntax::ConfigEntry>& config) {
  // The entries are cut out of the source by their spans, so `text` must be the very text the
  // program was parsed from. Values keep the spelling they have there, and an empty config gives
  // just the two brace lines.
  std::string out = keyword + " " + name + " {\n";
  for (const syntax::ConfigEntry& entry : config) {
    out += "  ";
    out += text.substr(entry.span.start, entry.span.end - entry.span.start);
    out += "\n";
  }
  return out + "}";
}

std::string field_text(const analysis::CheckedField& field) {
  return field.name + ": " + syntax::print_type(field.declared);
}

// Walks the items in source order and returns the first declaration of the wanted kind with that
// name, or null. The pointer refers into `program` and lasts only as long as it does.
template <typename Decl>
const Decl* find_declaration(const syntax::Program& program, std::string_view name) {
  for (const syntax::Item& item : program.items) {
    if (const auto* decl = std::get_if<Decl>(&item.node); decl != nullptr && decl->name == name) {
      return decl;
    }
  }
  return nullptr;
}

}  // namespace

// The text is stored first because token and syntax spans are offsets into text_. The analysis
// comes before the merging of path tokens, since the path spans are read off the parsed program.
Document::Document(std::string text) : text_(std::move(text)) {
  tokens_ = syntax::tokenize(text_).tokens;
  analysis_ = analysis::analyze_source(text_);
  // A path's text is one token here, so no word in it reads as a name.
  syntax::merge_path_tokens(tokens_, syntax::path_spans(analysis_.program));
}

// The view points into text_, so it must not outlive the document; callers that keep a name copy
// it into a string.
std::string_view Document::token_text(std::size_t index) const {
  const Span& span = tokens_[index].span;
  return std::string_view(text_).substr(span.start, span.end - span.start);
}

// Relies on the tokens being sorted by start. The search finds the first token that starts after
// `offset`, so the candidate is the one before it. In `foo bar`, offset 3 still gives `foo`, as
// the end is inclusive, and offset 4 gives `bar`.
std::optional<std::size_t> Document::name_token_at(std::size_t offset) const {
  auto after = std::upper_bound(
      tokens_.begin(), tokens_.end(), offset,
      [](std::size_t value, const syntax::Token& token) { return value < token.span.start; });
  // With no tokens, or an offset ahead of the first one, there is no candidate, and the
  // subtraction below would wrap around.
  if (after == tokens_.begin()) {
    return std::nullopt;
  }
  auto index = static_cast<std::size_t>(after - tokens_.begin()) - 1;
  if (!is_name_token(tokens_[index].kind) || tokens_[index].span.end < offset) {
    return std::nullopt;
  }
  return index;
}

// Narrows a wider span, such as that of a whole declaration, to the first name token in it spelled
// `name`. The token must lie wholly inside the span; without such a token the answer is nothing.
std::optional<Span> Document::name_inside(Span span, const std::string& name) const {
  auto first = std::lower_bound(
      tokens_.begin(), tokens_.end(), span.start,
      [](const syntax::Token& token, std::size_t value) { return token.span.start < value; });
  for (auto token = first; token != tokens_.end() && token->span.end <= span.end; ++token) {
    if (is_name_token(token->kind) &&
        token_text(static_cast<std::size_t>(token - tokens_.begin())) == name) {
      return token->span;
    }
  }
  return std::nullopt;
}

// The variable read at `offset`, or declared by the name token at `name_span`.
const SymbolIndex::Variable* Document::variable_at(std::size_t offset, Span name_span) const {
  const SymbolIndex& symbols = analysis_.symbols;
  // Reads go first and match on the offset alone, so they also work where the caller's name token
  // plays no part.
  for (const SymbolIndex::Read& read : symbols.reads) {
    if (contains(read.span, offset)) {
      return &symbols.variables[read.variable];
    }
  }
  for (const SymbolIndex::Variable& variable : symbols.variables) {
    // A variable with an empty declared span has no place in the text and is skipped. The span may
    // cover more than the name, so the name is located inside it and compared with the token: a
    // cursor on another word of the same declaration does not match.
    if (variable.declared.end > variable.declared.start && contains(variable.declared, offset)) {
      std::optional<Span> name = name_inside(variable.declared, variable.name);
      if (name && *name == name_span) {
        return &variable;
      }
    }
  }
  return nullptr;
}

// The lookups run from the most specific to the most general and the first hit wins: field reads,
// variable reads, then the name token as a declared variable, an endpoint, a flow, a record and a
// server. A variable that shares its name with a global declaration is therefore shown as the
// variable.
std::optional<HoverInfo> Document::hover(std::size_t offset) const {
  // Reads first: they also lie inside string interpolations, where there is no name token.
  for (const SymbolIndex::FieldRead& read : analysis_.symbols.field_reads) {
    auto record = analysis_.checked.types.find(read.record);
    // Both checks must pass before the field index is used: kNoField marks a read that resolved to
    // no field, and the record may be missing from the checked types.
    if (contains(read.span, offset) && read.field != SymbolIndex::kNoField &&
        record != analysis_.checked.types.end()) {
      return HoverInfo{read.span, code_block(field_text(record->second[read.field])) +
                                      "\n\nfield of `" + read.record + "`"};
    }
  }
  for (const SymbolIndex::Read& read : analysis_.symbols.reads) {
    if (contains(read.span, offset)) {
      const SymbolIndex::Variable& variable = analysis_.symbols.variables[read.variable];
      return HoverInfo{read.span,
                       code_block(variable.name + ": " + analysis::display_type(variable.type))};
    }
  }
  std::optional<std::size_t> index = name_token_at(offset);
  if (!index) {
    return std::nullopt;
  }
  Span span = tokens_[*index].span;
  std::string name(token_text(*index));
  // Reads at this offset have already returned above, so a hit here is the name at the variable's
  // own declaration.
  if (const SymbolIndex::Variable* variable = variable_at(offset, span)) {
    return HoverInfo{span,
                     code_block(variable->name + ": " + analysis::display_type(variable->type))};
  }
  const syntax::Program& program = analysis_.program;
  if (const auto* endpoint = find_declaration<syntax::EndpointDecl>(program, name)) {
    return HoverInfo{span,
                     code_block(config_text(text_, "endpoint", endpoint->name, endpoint->config))};
  }
  if (const auto* flow = find_declaration<syntax::FlowDecl>(program, name)) {
    std::string text = code_block(signature(*flow));
    // The cost comes from the planned flow, not the declaration, so a flow without a plan shows
    // its signature alone.
    for (const analysis::PlannedFlow& planned : analysis_.plans.flows) {
      if (planned.name == name) {
        analysis::CostAnalyzer costs(analysis_.plans.flows);
        text += "\n\n" + cost_text(costs.block_cost(planned.plan));
        break;
      }
    }
    return HoverInfo{span, text};
  }
  // The fields come from the checker's table, while the declaration only decides between the words
  // `contract` and `type`; a record with no declaration in the program is shown as a type.
  auto record = analysis_.checked.types.find(name);
  if (record != analysis_.checked.types.end()) {
    const auto* decl = find_declaration<syntax::TypeDecl>(program, name);
    std::string text =
        std::string(decl != nullptr && decl->is_contract ? "contract " : "type ") + name + " {\n";
    for (const analysis::CheckedField& field : record->second) {
      text += "  " + field_text(field) + "\n";
    }
    return HoverInfo{span, code_block(text + "}")};
  }
  if (const auto* server = find_declaration<syntax::ServerDecl>(program, name)) {
    return HoverInfo{span, code_block(config_text(text_, "server", server->name, server->config))};
  }
  return std::nullopt;
}

// Follows the same order as hover but answers with the span of the declaring name. Mocks are the
// addition: they are considered only right behind the `mock` keyword.
std::optional<Span> Document::definition(std::size_t offset) const {
  for (const SymbolIndex::FieldRead& read : analysis_.symbols.field_reads) {
    auto record = analysis_.checked.types.find(read.record);
    if (contains(read.span, offset) && read.field != SymbolIndex::kNoField &&
        record != analysis_.checked.types.end()) {
      return record->second[read.field].span;
    }
  }
  std::optional<std::size_t> index = name_token_at(offset);
  // Without a name token the offset can still lie in a variable read, so the reads are searched
  // directly.
  if (!index) {
    for (const SymbolIndex::Read& read : analysis_.symbols.reads) {
      if (contains(read.span, offset)) {  // inside a string interpolation
        const SymbolIndex::Variable& variable = analysis_.symbols.variables[read.variable];
        // The result is empty when the variable's name does not appear as a token inside its
        // declared span.
        return name_inside(variable.declared, variable.name);
      }
    }
    return std::nullopt;
  }
  std::string name(token_text(*index));
  if (const SymbolIndex::Variable* variable = variable_at(offset, tokens_[*index].span)) {
    return name_inside(variable->declared, variable->name);
  }
  const syntax::Program& program = analysis_.program;
  // The name after `mock` may also be that of an endpoint. Looking at the previous token sends the
  // cursor in `mock NAME` to the mock declaration, while the same name elsewhere goes on to the
  // endpoint.
  bool after_mock = *index > 0 && tokens_[*index - 1].kind == TokenKind::Mock;
  if (const auto* mock = find_declaration<syntax::MockDecl>(program, name); mock && after_mock) {
    return mock->name_span;
  }
  if (const auto* endpoint = find_declaration<syntax::EndpointDecl>(program, name)) {
    return endpoint->name_span;
  }
  if (const auto* flow = find_declaration<syntax::FlowDecl>(program, name)) {
    return flow->name_span;
  }
  if (const auto* type = find_declaration<syntax::TypeDecl>(program, name)) {
    return type->name_span;
  }
  if (const auto* server = find_declaration<syntax::ServerDecl>(program, name)) {
    return server->name_span;
  }
  return std::nullopt;
}

// The fields of the record whose value stands before the `.` that ends at `word_start`. The text
// there rarely parses while it is being typed, so a placeholder name is put after the dot and
// the patched text analysed: the checker then records the field read, with the record read.
std::vector<Completion> Document::field_completions(std::size_t word_start) const {
  // The rest of the word behind the cursor is replaced too, so that no half-typed name remains.
  // For `user.na` with word_start 5, word_end becomes 7 and the patched text is `user.` followed
  // by the placeholder.
  std::size_t word_end = word_start;
  while (word_end < text_.size() &&
         (std::isalnum(static_cast<unsigned char>(text_[word_end])) || text_[word_end] == '_')) {
    ++word_end;
  }
  std::string patched = text_.substr(0, word_start);
  patched += kPlaceholder;
  patched += text_.substr(word_end);
  // The patched text gets an analysis of its own and the document's stored one stays as it was.
  // Nothing before word_start has changed, so that offset means the same place in both texts.
  analysis::SourceAnalysis analysis = analysis::analyze_source(patched);
  std::vector<Completion> out;
  for (const SymbolIndex::FieldRead& read : analysis.symbols.field_reads) {
    // Only the read that begins exactly at the placeholder matters; other field reads in the
    // document are passed over.
    if (read.span.start != word_start) {
      continue;
    }
    auto record = analysis.checked.types.find(read.record);
    if (record == analysis.checked.types.end()) {
      continue;
    }
    for (const analysis::CheckedField& field : record->second) {
      out.push_back({field.name, CompletionKind::Field, syntax::print_type(field.declared)});
    }
    // One resolved read is enough, and going on could list the fields twice.
    break;
  }
  return out;
}

// Decides from the tokens in front of the word being typed, not from the word itself, and does not
// filter by the typed prefix. The special places are tested first and most return at once; the
// general list of keywords, variables, flows and types comes last.
std::vector<Completion> Document::completions(std::size_t offset) const {
  // An offset past the end is treated as the end of the text, which keeps the indexing below in
  // range.
  offset = std::min(offset, text_.size());
  std::size_t word_start = offset;
  while (word_start > 0 && (std::isalnum(static_cast<unsigned char>(text_[word_start - 1])) ||
                            text_[word_start - 1] == '_')) {
    --word_start;
  }
  // After a dot only fields make sense, so even an empty field list is returned as it is.
  if (word_start > 0 && text_[word_start - 1] == '.') {
    return field_completions(word_start);
  }
  // The tokens before the word being typed, and the innermost brace still open there.
  std::vector<std::size_t> before;
  std::vector<std::size_t> open_braces;
  for (std::size_t i = 0; i < tokens_.size() && tokens_[i].span.end <= word_start; ++i) {
    // The end marker must stay out of `before`, or kind_back(0) would report it instead of the
    // last real token.
    if (tokens_[i].kind == TokenKind::Eof) {
      break;
    }
    before.push_back(i);
    if (tokens_[i].kind == TokenKind::LBrace) {
      // Works as a stack: an opening brace is pushed, a closing one pops its partner, and a stray
      // closing brace in unfinished text is ignored. The top is then the innermost brace still
      // open.
      open_braces.push_back(i);
    } else if (tokens_[i].kind == TokenKind::RBrace && !open_braces.empty()) {
      open_braces.pop_back();
    }
  }
  // Distance 0 is the last token before the word, 1 the one before that. Reaching past the start
  // gives Eof, which equals none of the kinds asked for below.
  auto kind_back = [&](std::size_t distance) {
    return before.size() > distance ? tokens_[before[before.size() - 1 - distance]].kind
                                    : TokenKind::Eof;
  };
  std::vector<Completion> out;
  auto offer = [&](const auto& words, CompletionKind kind) {
    for (const Word& word : words) {
      out.push_back({std::string(word.name), kind, std::string(word.detail)});
    }
  };
  const syntax::Program& program = analysis_.program;
  // Holds right after `fetch` and also after `fetch` with one identifier, so endpoints are still
  // offered when a first word already follows the keyword.
  bool after_fetch = kind_back(0) == TokenKind::Fetch ||
                     (kind_back(0) == TokenKind::Ident && kind_back(1) == TokenKind::Fetch);
  if (after_fetch) {
    for (const syntax::Item& item : program.items) {
      if (const auto* endpoint = std::get_if<syntax::EndpointDecl>(&item.node)) {
        out.push_back({endpoint->name, CompletionKind::Interface, "endpoint"});
      }
    }
    return out;
  }
  if (kind_back(0) == TokenKind::Pipe) {
    for (const syntax::PipelineOperatorRow& row : syntax::kPipelineOperators) {
      out.push_back({std::string(row.spelling), CompletionKind::Operator, std::string(row.detail)});
    }
    return out;
  }
  // Right after a fetch's path (a path is one token of kind Slash here): its clauses.
  if (kind_back(0) == TokenKind::Slash && kind_back(1) == TokenKind::Ident) {
    // There is no return here, so whatever is offered below is added behind the clauses.
    offer(kFetchClauses, CompletionKind::Keyword);
  }
  // At the start of an entry directly inside `endpoint NAME {` or `server NAME {`.
  if (!open_braces.empty() && open_braces.back() >= 2 && kind_back(0) != TokenKind::Colon) {
    // Only the innermost open brace is looked at, so a block nested inside an entry does not offer
    // the settings of the declaration around it.
    TokenKind owner = tokens_[open_braces.back() - 2].kind;
    if (owner == TokenKind::Endpoint) {
      for (const analysis::EndpointSettingInfo& setting : analysis::kEndpointSettings) {
        out.push_back(
            {std::string(setting.key), CompletionKind::Property, std::string(setting.detail)});
      }
      return out;
    }
    if (owner == TokenKind::Server) {
      offer(kServerSettings, CompletionKind::Property);
      out.push_back({"route", CompletionKind::Keyword, ""});
      return out;
    }
  }
  // Depends on the order of TokenKind: every enumerator from Endpoint to Null is offered as a
  // keyword, so a kind added between them appears in the completions.
  for (int k = static_cast<int>(TokenKind::Endpoint); k <= static_cast<int>(TokenKind::Null); ++k) {
    out.push_back({std::string(syntax::token_kind_text(static_cast<TokenKind>(k))),
                   CompletionKind::Keyword, ""});
  }
  std::set<std::string> seen;
  for (const SymbolIndex::Variable& variable : analysis_.symbols.variables) {
    // A variable counts only if its declaration ends before the word, so later ones are not
    // offered. The insert comes last in the condition so that a variable that was ruled out does
    // not claim its name; among the others the first entry of a name is kept.
    if (variable.declared.end <= word_start && variable.declared.end > variable.declared.start &&
        seen.insert(variable.name).second) {
      out.push_back(
          {variable.name, CompletionKind::Variable, analysis::display_type(variable.type)});
    }
  }
  for (const syntax::Item& item : program.items) {
    if (const auto* flow = std::get_if<syntax::FlowDecl>(&item.node)) {
      out.push_back({flow->name, CompletionKind::Function, signature(*flow)});
    } else if (const auto* type = std::get_if<syntax::TypeDecl>(&item.node)) {
      out.push_back({type->name, CompletionKind::Struct, type->is_contract ? "contract" : "type"});
    }
  }
  return out;
}

// Builds the outline in source order. Each symbol carries the span of the whole construct and a
// narrower one for its name or keyword; settings, fields and routes become children of their
// declaration.
std::vector<DocumentSymbol> Document::symbols() const {
  std::vector<DocumentSymbol> out;
  auto config_children = [](const std::vector<syntax::ConfigEntry>& config) {
    std::vector<DocumentSymbol> children;
    for (const syntax::ConfigEntry& entry : config) {
      // The entry has no separate span for its key, so one is derived from the entry's start and
      // the key's length: an entry at 20 with the key `base` gives 20 to 24.
      Span key{entry.span.start, entry.span.start + entry.key.size()};
      children.push_back({entry.key, "", SymbolKind::Property, entry.span, key, {}});
    }
    return children;
  };
  for (const syntax::Item& item : analysis_.program.items) {
    // The visitor needs a handler for every alternative of the item to compile, which is why plain
    // statements have an empty one and so yield no symbol.
    std::visit(
        Overloaded{
            [](const syntax::Stmt&) {},
            [&](const syntax::EndpointDecl& decl) {
              out.push_back({decl.name, "endpoint", SymbolKind::Interface, decl.span,
                             decl.name_span, config_children(decl.config)});
            },
            [&](const syntax::TypeDecl& decl) {
              DocumentSymbol symbol{decl.name,          decl.is_contract ? "contract" : "type",
                                    SymbolKind::Struct, decl.span,
                                    decl.name_span,     {}};
              for (const syntax::FieldDecl& field : decl.fields) {
                // As with settings, the name's span is computed from the field's start, which
                // relies on the field beginning with its name.
                Span name{field.span.start, field.span.start + field.name.size()};
                symbol.children.push_back({field.name,
                                           syntax::print_type(field.ty),
                                           SymbolKind::Field,
                                           field.span,
                                           name,
                                           {}});
              }
              out.push_back(std::move(symbol));
            },
            [&](const syntax::FlowDecl& decl) {
              out.push_back({decl.name,
                             signature(decl),
                             SymbolKind::Function,
                             decl.span,
                             decl.name_span,
                             {}});
            },
            [&](const syntax::MockDecl& decl) {
              out.push_back({decl.name, "mock", SymbolKind::Object, decl.span, decl.name_span, {}});
            },
            [&](const syntax::TestDecl& decl) {
              Span name{decl.span.start, decl.span.start + 4};  // the keyword `test`
              // A test is labelled by its description, and an empty one gets a fixed label so that
              // the symbol never has an empty name.
              std::string label = decl.description.empty() ? "(test)" : decl.description;
              out.push_back({label, "test", SymbolKind::Event, decl.span, name, {}});
            },
            [&](const syntax::ServerDecl& decl) {
              DocumentSymbol symbol{decl.name, "server",       SymbolKind::Module,
                                    decl.span, decl.name_span, config_children(decl.config)};
              // Routes are appended behind the settings children, so the outline lists all
              // settings first even where the source mixes the two.
              for (const syntax::RouteDecl& route : decl.routes) {
                std::string label = route.method + " " + syntax::print_path(route.path);
                Span keyword{route.span.start, route.span.start + 5};  // the keyword `route`
                symbol.children.push_back(
                    {label, "route", SymbolKind::Method, route.span, keyword, {}});
              }
              out.push_back(std::move(symbol));
            },
        },
        item.node);
  }
  return out;
}

}  // namespace quarn::lsp
