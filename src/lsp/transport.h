// The protocol's framing on a byte stream: each message is a header block ("Content-Length: N",
// other headers ignored, an empty line) followed by N bytes of JSON. Sizes are bounded, so a
// client cannot make the server allocate without limit.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace quarn::lsp {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;  // one message's body
inline constexpr std::size_t kMaxHeaderLine = 8192;                     // one header line

struct Incoming {
  enum class Kind { Message, TooLarge, End };
  Kind kind = Kind::End;
  std::string body;  // the JSON text of a Message
};

// Reads the next message from `in`. A body over kMaxMessageBytes is read past and dropped
// (TooLarge); the end of input, a header line over kMaxHeaderLine or a header block without a
// valid Content-Length ends the stream (End), since framing cannot be recovered after it.
Incoming read_message(std::FILE* in);

// Writes `body` as one framed message to `out` and flushes it.
void write_message(std::FILE* out, const std::string& body);

}  // namespace quarn::lsp
