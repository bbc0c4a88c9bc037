// One open document as the language server sees it: its text, tokens and what the compile
// driver learned about it, and the questions editors ask about places in it (hover, definition,
// completion, symbols). Everything is answered from the driver's analysis; nothing here checks
// programs on its own. Offsets are bytes; the server converts protocol positions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/driver.h"
#include "syntax/token.h"

namespace quarn::lsp {

struct HoverInfo {
  syntax::Span span;     // what the hover is about
  std::string markdown;  // what to show
};

// Completion item kinds, numbered as the protocol numbers them.
enum class CompletionKind {
  Function = 3,
  Field = 5,
  Variable = 6,
  Property = 10,
  Keyword = 14,
  Struct = 22,
  Operator = 24,
  Interface = 8
};

struct Completion {
  std::string label;
  CompletionKind kind;
  std::string detail;  // a short description; may be empty
};

// Symbol kinds, numbered as the protocol numbers them.
enum class SymbolKind {
  Module = 2,
  Method = 6,
  Property = 7,
  Field = 8,
  Function = 12,
  Interface = 11,
  Object = 19,
  Struct = 23,
  Event = 24
};

struct DocumentSymbol {
  std::string name;
  std::string detail;
  SymbolKind kind;
  syntax::Span span;       // the whole declaration
  syntax::Span name_span;  // its name, inside `span`
  std::vector<DocumentSymbol> children;
};

class Document {
 public:
  // Analyses `text`. Not copyable or movable: tokens and the analysis view the text it owns.
  explicit Document(std::string text);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::string& text() const { return text_; }
  const std::vector<syntax::Diagnostic>& diagnostics() const { return analysis_.diagnostics; }

  // What is known about the name at `offset`: a variable's or field's type, an endpoint's
  // settings, a flow's signature and static request cost, a type's fields.
  std::optional<HoverInfo> hover(std::size_t offset) const;

  // Where the name at `offset` is declared: variables, fields, endpoints, types, flows, mocks.
  std::optional<syntax::Span> definition(std::size_t offset) const;

  // What may be written at `offset`: fields after a `.`, endpoints after `fetch`, pipeline
  // operators after `|`, settings in an endpoint or server, else keywords, variables and flows.
  std::vector<Completion> completions(std::size_t offset) const;

  // The declarations, in source order, with their entries, fields and routes as children.
  std::vector<DocumentSymbol> symbols() const;

 private:
  // The index of the name token (identifier or keyword) at or just before `offset`.
  std::optional<std::size_t> name_token_at(std::size_t offset) const;
  std::string_view token_text(std::size_t index) const;
  // The first token spelling `name` inside `span`: the name of a declaring construct.
  std::optional<syntax::Span> name_inside(syntax::Span span, const std::string& name) const;
  const analysis::SymbolIndex::Variable* variable_at(std::size_t offset,
                                                     syntax::Span name_span) const;
  std::vector<Completion> field_completions(std::size_t word_start) const;

  std::string text_;
  std::vector<syntax::Token> tokens_;
  analysis::SourceAnalysis analysis_;
};

}  // namespace quarn::lsp
