// Message dispatch and the JSON shapes of the protocol. Requests are answered in the order they
// arrive; analysis runs once per document version, when it is opened or changed.
#include "lsp/server.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lsp/document.h"
#include "lsp/positions.h"
#include "lsp/transport.h"
#include "syntax/formatter.h"

namespace quarn::lsp {
namespace {

using rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Error codes of JSON-RPC and the protocol.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerNotInitialized = -32002;

// Parse flags for incoming messages: no recursion (a deeply nested message cannot exhaust the
// stack) and UTF-8 validated (positions are counted over it).
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// The writer escapes control characters inside strings and adds no whitespace, so the result is
// one line of JSON whose byte length `write_message` can announce.
std::string to_text(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Null stands both for a missing member and for a value that is not an object, so lookups can be
// chained over unchecked client input. The type test has to come first, because `FindMember` may
// only be called on an object. The pointer looks into `object` and lives no longer than it.
const Value* member(const Value& object, const char* name) {
  if (!object.IsObject()) {
    return nullptr;
  }
  auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// Copies by explicit length, so a string with an escaped NUL in it arrives whole instead of ending
// at that character.
std::optional<std::string> string_member(const Value& object, const char* name) {
  const Value* value = member(object, name);
  if (value == nullptr || !value->IsString()) {
    return std::nullopt;
  }
  return std::string(value->GetString(), value->GetStringLength());
}

std::optional<Position> position_member(const Value& object, const char* name) {
  const Value* value = member(object, name);
  if (value == nullptr) {
    return std::nullopt;
  }
  const Value* line = member(*value, "line");
  const Value* character = member(*value, "character");
  // `IsUint` turns away negative numbers, fractions and anything above 4294967295, so a line of -1
  // yields no position rather than a huge one after conversion.
  if (line == nullptr || character == nullptr || !line->IsUint() || !character->IsUint()) {
    return std::nullopt;
  }
  return Position{line->GetUint(), character->GetUint()};
}

// Holds the state of one client session: the lifecycle flags and the open documents. `handle`
// sorts each message into `request`, which yields a result or an error, or `notification`, which
// changes documents and pushes diagnostics.
class Server {
 public:
  explicit Server(std::FILE* out) : out_(out) {}

  // Handles one message; returns the exit status once the client asked to exit.
  std::optional<int> handle(const std::string& body);

 private:
  // `lines` views the text that `document` owns. Members are destroyed in reverse order, so the
  // index goes before the text it looks at; keep this declaration order. The pointers are needed
  // because a `Document` can be neither copied nor moved.
  struct Open {
    std::unique_ptr<Document> document;
    std::unique_ptr<LineIndex> lines;
  };

  // `result` must have been built with `allocator`, since the envelope around it takes the value
  // over without copying it.
  void respond(const Value& id, Value result, Allocator& allocator);
  void respond_error(const Value& id, int code, const std::string& message);
  void notify(const char* method, Value params, Allocator& allocator);

  // Returns the result to send, which may be a JSON null, or nothing after setting `error` and
  // `error_message`. An empty optional therefore means failure, while a null value is a successful
  // answer.
  std::optional<Value> request(const std::string& method, const Value& params, Allocator& allocator,
                               int& error, std::string& error_message);
  void notification(const std::string& method, const Value& params);

  void set_text(const std::string& uri, std::string text);
  void publish_diagnostics(const std::string& uri);
  Value range(const Open& open, syntax::Span span, Allocator& allocator) const;
  Value location(const std::string& uri, const Open& open, syntax::Span span,
                 Allocator& allocator) const;
  Value symbol(const Open& open, const DocumentSymbol& symbol, Allocator& allocator) const;

  // The open document and byte offset that `params` name, if the document is open.
  const Open* document_at(const Value& params, std::size_t& offset, std::string& uri) const;

  std::FILE* out_;
  // Set by `initialize` and never cleared. Until then requests get an error and notifications are
  // dropped, except `exit`, which `handle` deals with itself.
  bool initialized_ = false;
  // Set by the `shutdown` request; it makes later requests other than `initialize` fail and
  // decides the exit status.
  bool shut_down_ = false;
  std::map<std::string, Open> documents_;  // by URI
};

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

void Server::respond(const Value& id, Value result, Allocator& allocator) {
  Value message(rapidjson::kObjectType);
  message.AddMember("jsonrpc", "2.0", allocator);
  // The id belongs to the parsed incoming message, so it is deep-copied into this reply's
  // allocator; a `Value` has no plain copy.
  message.AddMember("id", Value(id, allocator), allocator);
  message.AddMember("result", result, allocator);
  write_message(out_, to_text(message));
}

void Server::respond_error(const Value& id, int code, const std::string& text) {
  // A failed request has no result whose allocator could be shared, so the error message brings
  // its own.
  rapidjson::Document message(rapidjson::kObjectType);
  Allocator& allocator = message.GetAllocator();
  Value error(rapidjson::kObjectType);
  error.AddMember("code", code, allocator);
  error.AddMember("message", Value(text.c_str(), allocator), allocator);
  message.AddMember("jsonrpc", "2.0", allocator);
  message.AddMember("id", Value(id, allocator), allocator);
  message.AddMember("error", error, allocator);
  write_message(out_, to_text(message));
}

void Server::notify(const char* method, Value params, Allocator& allocator) {
  Value message(rapidjson::kObjectType);
  message.AddMember("jsonrpc", "2.0", allocator);
  message.AddMember("method", Value(method, allocator), allocator);
  message.AddMember("params", params, allocator);
  write_message(out_, to_text(message));
}

// The span's byte offsets are converted through the index of `open`, so they must come from the
// analysis of its current text. In "é x" the `x` spans bytes 3 to 4, but since `é` takes two bytes
// and one UTF-16 unit, the range runs from character 2 to 3.
Value Server::range(const Open& open, syntax::Span span, Allocator& allocator) const {
  auto position = [&](std::size_t offset) {
    Position at = open.lines->position(offset);
    Value value(rapidjson::kObjectType);
    // The cast picks one of RapidJSON's fixed number types whatever type `std::size_t` is on the
    // platform.
    value.AddMember("line", static_cast<std::uint64_t>(at.line), allocator);
    value.AddMember("character", static_cast<std::uint64_t>(at.character), allocator);
    return value;
  };
  Value value(rapidjson::kObjectType);
  value.AddMember("start", position(span.start), allocator);
  value.AddMember("end", position(span.end), allocator);
  return value;
}

Value Server::location(const std::string& uri, const Open& open, syntax::Span span,
                       Allocator& allocator) const {
  Value value(rapidjson::kObjectType);
  value.AddMember("uri", Value(uri.c_str(), allocator), allocator);
  value.AddMember("range", range(open, span, allocator), allocator);
  return value;
}

Value Server::symbol(const Open& open, const DocumentSymbol& symbol, Allocator& allocator) const {
  Value value(rapidjson::kObjectType);
  value.AddMember("name", Value(symbol.name.c_str(), allocator), allocator);
  if (!symbol.detail.empty()) {
    value.AddMember("detail", Value(symbol.detail.c_str(), allocator), allocator);
  }
  value.AddMember("kind", static_cast<int>(symbol.kind), allocator);
  value.AddMember("range", range(open, symbol.span, allocator), allocator);
  // The protocol requires `selectionRange` to lie within `range`, which holds as long as
  // `name_span` stays inside `span`.
  value.AddMember("selectionRange", range(open, symbol.name_span, allocator), allocator);
  Value children(rapidjson::kArrayType);
  for (const DocumentSymbol& child : symbol.children) {
    // The parameter `symbol` hides the method of the same name, hence `this->`. The recursion goes
    // as deep as the symbols are nested.
    children.PushBack(this->symbol(open, child, allocator), allocator);
  }
  value.AddMember("children", children, allocator);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------------------------

void Server::set_text(const std::string& uri, std::string text) {
  // Creates the entry on first use and reuses it afterwards, so opening a URI that is already open
  // replaces its text.
  Open& open = documents_[uri];
  // The old index views the old document's text, so it is dropped before the assignment below
  // destroys that document.
  open.lines.reset();
  open.document = std::make_unique<Document>(std::move(text));
  // The index must view the document's own string: the parameter `text` has been moved from and
  // ends with this call.
  open.lines = std::make_unique<LineIndex>(open.document->text());
  publish_diagnostics(uri);
}

// Sends the complete list each time, since a new list replaces the earlier one in the editor. A
// URI that is not in `documents_` is no error and gives an empty list, which `didClose` relies on.
void Server::publish_diagnostics(const std::string& uri) {
  rapidjson::Document holder;
  Allocator& allocator = holder.GetAllocator();
  Value params(rapidjson::kObjectType);
  params.AddMember("uri", Value(uri.c_str(), allocator), allocator);
  Value list(rapidjson::kArrayType);
  auto found = documents_.find(uri);
  if (found != documents_.end()) {
    const Open& open = found->second;
    for (const syntax::Diagnostic& diagnostic : open.document->diagnostics()) {
      // A protocol diagnostic has a single message field, so help and note become extra lines:
      // message "a", help "b" and note "c" give "a\nhelp: b\nnote: c".
      std::string message = diagnostic.message;
      if (diagnostic.help) {
        message += "\nhelp: " + *diagnostic.help;
      }
      if (diagnostic.note) {
        message += "\nnote: " + *diagnostic.note;
      }
      Value item(rapidjson::kObjectType);
      item.AddMember("range", range(open, diagnostic.span, allocator), allocator);
      // The protocol numbers severities from 1 for an error and 2 for a warning; whatever is not
      // an error is sent as a warning.
      item.AddMember("severity", diagnostic.is_error() ? 1 : 2, allocator);
      item.AddMember("source", "quarn", allocator);
      item.AddMember("message", Value(message.c_str(), allocator), allocator);
      if (!diagnostic.related.empty()) {
        Value related(rapidjson::kArrayType);
        for (const syntax::RelatedSpan& entry : diagnostic.related) {
          Value info(rapidjson::kObjectType);
          // Related spans are converted with the same URI and index as the diagnostic, so they
          // must refer to the same text.
          info.AddMember("location", location(uri, open, entry.span, allocator), allocator);
          info.AddMember("message", Value(entry.message.c_str(), allocator), allocator);
          related.PushBack(info, allocator);
        }
        item.AddMember("relatedInformation", related, allocator);
      }
      list.PushBack(item, allocator);
    }
  }
  params.AddMember("diagnostics", list, allocator);
  notify("textDocument/publishDiagnostics", std::move(params), allocator);
}

// Writes `offset` and `uri` only when it finds the document. The returned pointer leads into
// `documents_` and is good until that entry is erased.
const Server::Open* Server::document_at(const Value& params, std::size_t& offset,
                                        std::string& uri) const {
  const Value* document = member(params, "textDocument");
  std::optional<std::string> name = document ? string_member(*document, "uri") : std::nullopt;
  if (!name) {
    return nullptr;
  }
  auto found = documents_.find(*name);
  if (found == documents_.end()) {
    return nullptr;
  }
  uri = *name;
  std::optional<Position> position = position_member(params, "position");
  // Formatting and symbol requests carry no position, so a missing one is not a failure and gives
  // offset 0. A malformed position is treated the same way.
  offset = position ? found->second.lines->offset(*position) : 0;
  return &found->second;
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

Value capabilities(Allocator& allocator) {
  Value sync(rapidjson::kObjectType);
  sync.AddMember("openClose", true, allocator);
  sync.AddMember("change", 1, allocator);  // the whole text on every change
  // These characters make the editor ask for completions without a typed word. They match the
  // contexts `Document::completions` knows: fields after a `.` and pipeline operators after a `|`.
  Value triggers(rapidjson::kArrayType);
  triggers.PushBack(".", allocator);
  triggers.PushBack("|", allocator);
  Value completion(rapidjson::kObjectType);
  completion.AddMember("triggerCharacters", triggers, allocator);
  Value capabilities(rapidjson::kObjectType);
  // Must agree with `LineIndex`, which counts UTF-16 code units; another encoding here would shift
  // every position after a non-ASCII character on its line.
  capabilities.AddMember("positionEncoding", "utf-16", allocator);
  capabilities.AddMember("textDocumentSync", sync, allocator);
  capabilities.AddMember("hoverProvider", true, allocator);
  capabilities.AddMember("definitionProvider", true, allocator);
  capabilities.AddMember("completionProvider", completion, allocator);
  capabilities.AddMember("documentFormattingProvider", true, allocator);
  capabilities.AddMember("documentSymbolProvider", true, allocator);
  Value info(rapidjson::kObjectType);
  info.AddMember("name", "quarn", allocator);
  info.AddMember("version", "0.1.0", allocator);
  Value result(rapidjson::kObjectType);
  result.AddMember("capabilities", capabilities, allocator);
  result.AddMember("serverInfo", info, allocator);
  return result;
}

std::optional<Value> Server::request(const std::string& method, const Value& params,
                                     Allocator& allocator, int& error, std::string& error_message) {
  // Handled ahead of the lifecycle checks, because it is the request that lets the others through.
  if (method == "initialize") {
    initialized_ = true;
    return capabilities(allocator);
  }
  if (!initialized_) {
    error = kServerNotInitialized;
    error_message = "the server is not initialized";
    return std::nullopt;
  }
  if (shut_down_) {
    error = kInvalidRequest;
    error_message = "the server is shut down";
    return std::nullopt;
  }
  // Only records the state and answers null. The process goes on reading until `exit` arrives, and
  // a second `shutdown` is refused by the check above.
  if (method == "shutdown") {
    shut_down_ = true;
    return Value(rapidjson::kNullType);
  }
  std::size_t offset = 0;
  std::string uri;
  // The method is checked before the parameters, so an unknown one is reported as such and not as
  // a document that is not open.
  bool is_document_request =
      method == "textDocument/hover" || method == "textDocument/definition" ||
      method == "textDocument/completion" || method == "textDocument/formatting" ||
      method == "textDocument/documentSymbol";
  if (!is_document_request) {
    error = kMethodNotFound;
    error_message = "unknown method `" + method + "`";
    return std::nullopt;
  }
  const Open* open = document_at(params, offset, uri);
  // Also reached when `params` has no `textDocument` with a string `uri`, as `document_at` returns
  // null for both cases.
  if (open == nullptr) {
    error = kInvalidParams;
    error_message = "the document is not open";
    return std::nullopt;
  }
  const Document& document = *open->document;
  if (method == "textDocument/hover") {
    std::optional<HoverInfo> hover = document.hover(offset);
    if (!hover) {
      // Null tells the editor there is nothing to show here; returning an empty optional would
      // send an error instead.
      return Value(rapidjson::kNullType);
    }
    Value contents(rapidjson::kObjectType);
    contents.AddMember("kind", "markdown", allocator);
    contents.AddMember("value", Value(hover->markdown.c_str(), allocator), allocator);
    Value result(rapidjson::kObjectType);
    result.AddMember("contents", contents, allocator);
    result.AddMember("range", range(*open, hover->span, allocator), allocator);
    return result;
  }
  if (method == "textDocument/definition") {
    std::optional<syntax::Span> target = document.definition(offset);
    // The target is a span of the same text, so the request's own URI and index serve for the
    // answer.
    return target ? location(uri, *open, *target, allocator) : Value(rapidjson::kNullType);
  }
  if (method == "textDocument/completion") {
    Value items(rapidjson::kArrayType);
    for (const Completion& completion : document.completions(offset)) {
      Value item(rapidjson::kObjectType);
      item.AddMember("label", Value(completion.label.c_str(), allocator), allocator);
      item.AddMember("kind", static_cast<int>(completion.kind), allocator);
      if (!completion.detail.empty()) {
        item.AddMember("detail", Value(completion.detail.c_str(), allocator), allocator);
      }
      items.PushBack(item, allocator);
    }
    return items;
  }
  if (method == "textDocument/formatting") {
    Value edits(rapidjson::kArrayType);
    syntax::FormatResult formatted = syntax::format_source(document.text());
    // Text that could not be formatted, or that is already in shape, yields an empty edit list, so
    // the editor's buffer stays untouched.
    if (formatted.formatted() && formatted.text != document.text()) {
      Value edit(rapidjson::kObjectType);
      edit.AddMember("range", range(*open, {0, document.text().size()}, allocator), allocator);
      edit.AddMember("newText",
                     Value(formatted.text.data(),
                           static_cast<rapidjson::SizeType>(formatted.text.size()), allocator),
                     allocator);
      edits.PushBack(edit, allocator);
    }
    return edits;
  }
  // The check on the method names leaves just `textDocument/documentSymbol` at this point. A
  // method added to that list needs its own branch above, or it would be answered with symbols.
  Value symbols(rapidjson::kArrayType);
  for (const DocumentSymbol& entry : document.symbols()) {
    symbols.PushBack(symbol(*open, entry, allocator), allocator);
  }
  return symbols;
}

// Notifications get no reply in JSON-RPC, so one with missing or mistyped members is dropped
// without an error.
void Server::notification(const std::string& method, const Value& params) {
  if (!initialized_) {
    return;  // notifications before `initialize` are dropped, as the protocol says
  }
  const Value* document = member(params, "textDocument");
  std::optional<std::string> uri = document ? string_member(*document, "uri") : std::nullopt;
  if (!uri) {
    return;
  }
  if (method == "textDocument/didOpen") {
    if (std::optional<std::string> text = string_member(*document, "text")) {
      set_text(*uri, std::move(*text));
    }
  } else if (method == "textDocument/didChange") {
    const Value* changes = member(params, "contentChanges");
    auto found = documents_.find(*uri);
    if (changes == nullptr || !changes->IsArray() || found == documents_.end()) {
      return;
    }
    // Works on a copy, as `set_text` destroys the document that owns the original. The changes are
    // gathered here first, so analysis runs once per notification however many there are.
    std::string text = found->second.document->text();
    for (const Value& change : changes->GetArray()) {
      std::optional<std::string> replacement = string_member(change, "text");
      if (!replacement) {
        continue;
      }
      const Value* where = member(change, "range");
      std::optional<Position> start = where ? position_member(*where, "start") : std::nullopt;
      std::optional<Position> end = where ? position_member(*where, "end") : std::nullopt;
      if (!start || !end) {
        text = std::move(*replacement);  // the whole text
        continue;
      }
      // Each change's positions refer to the text left by the changes before it, so the index is
      // rebuilt every time round. It views `text` and must not be used after the assignment below.
      // Replacing characters 4 to 5 of "let x" with "yy" gives from 4, to 5 and the text "let yy".
      LineIndex lines(text);
      std::size_t from = lines.offset(*start);
      // An end before the start becomes an insertion at the start. Without the clamp, start 3 and
      // end 1 in "abcd" would keep "abc" and then append "bcd", doubling part of the text.
      std::size_t to = std::max(from, lines.offset(*end));
      text = text.substr(0, from) + *replacement + text.substr(to);
    }
    set_text(*uri, std::move(text));
  } else if (method == "textDocument/didClose") {
    // The entry has to be gone before publishing, or its old diagnostics would be sent again.
    documents_.erase(*uri);
    publish_diagnostics(*uri);  // an empty list clears what the editor shows
  }
}

// A message with a method and an id is a request and gets one reply; a method without an id is a
// notification and gets none. Failures are reported to the client and do not end the session; only
// `exit` yields a status.
std::optional<int> Server::handle(const std::string& body) {
  rapidjson::Document message;
  message.Parse<kParseFlags>(body.data(), body.size());
  // JSON-RPC asks for a null id in an error reply when the request's own id could not be
  // determined.
  Value null_id(rapidjson::kNullType);
  if (message.HasParseError() || !message.IsObject()) {
    respond_error(null_id, kParseError,
                  message.HasParseError() ? rapidjson::GetParseError_En(message.GetParseError())
                                          : "a message must be a JSON object");
    return std::nullopt;
  }
  std::optional<std::string> method = string_member(message, "method");
  const Value* id = member(message, "id");
  // An id that is present but null, fractional or outside the signed 64-bit range is refused. Only
  // a message with no id member at all counts as a notification.
  if (id != nullptr && !id->IsString() && !id->IsInt64()) {
    respond_error(null_id, kInvalidRequest, "an id must be a number or a string");
    return std::nullopt;
  }
  if (!method) {
    if (id == nullptr) {
      return std::nullopt;  // a response to a request of ours; we send none that need one
    }
    respond_error(*id, kInvalidRequest, "a request needs a method");
    return std::nullopt;
  }
  const Value* params = member(message, "params");
  // Stands in for absent parameters, so the handlers always get an object to search and simply
  // find nothing in it.
  Value empty(rapidjson::kObjectType);
  const Value& arguments = params != nullptr ? *params : empty;
  if (id == nullptr) {
    // Caught before `notification`, which would drop it when the server was never initialized; in
    // that case the status is 1.
    if (*method == "exit") {
      return shut_down_ ? 0 : 1;
    }
    notification(*method, arguments);
    return std::nullopt;
  }
  // Serves as the allocator for the result and for the envelope `respond` puts around it, so it
  // has to outlive both calls.
  rapidjson::Document reply;
  int error = 0;
  std::string error_message;
  std::optional<Value> result =
      request(*method, arguments, reply.GetAllocator(), error, error_message);
  if (result) {
    respond(*id, std::move(*result), reply.GetAllocator());
  } else {
    respond_error(*id, error, error_message);
  }
  return std::nullopt;
}

}  // namespace

int serve(std::FILE* in, std::FILE* out) {
  Server server(out);
  while (true) {
    Incoming incoming = read_message(in);
    // `End` covers a closed input as well as framing that cannot be followed. Neither counts as a
    // proper `exit`, so the status is 1 even after `shutdown`.
    if (incoming.kind == Incoming::Kind::End) {
      return 1;
    }
    // `read_message` has already consumed the oversized body, so the loop can go on with the next
    // message. The notice goes to stderr because `out` carries protocol messages only.
    if (incoming.kind == Incoming::Kind::TooLarge) {
      std::fprintf(stderr, "quarn lsp: dropped a message over %zu bytes\n", kMaxMessageBytes);
      continue;
    }
    if (std::optional<int> status = server.handle(incoming.body)) {
      return *status;
    }
  }
}

}  // namespace quarn::lsp
