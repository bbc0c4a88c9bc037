// The recordings file: a recording store saved as a JSON document so that a later run can
// replay what an earlier one captured. The layout, version 1:
//
//   {
//     "entries": {
//       "GET api/users/1": { "ok": <response body> },
//       "GET api/users/9": { "err": { "kind": "NotFound", "message": "...", "status": 404 } }
//     },
//     "quarn_recordings": 1
//   }
//
// An "err" object holds "kind" and "message" (strings), "status" (an integer, or null when the
// failure had no HTTP status) and, only when the error carried one, "payload". Members are
// written in sorted order, indented by two spaces, so that recording the same responses again
// gives the same bytes and a diff shows only what changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/record/recording.h"
#include "support/json.h"
#include "support/result.h"

namespace quarn::runtime {

// The version this build writes and the only one it reads.
inline constexpr int kRecordingsVersion = 1;

// How deeply a recordings document may nest: a body of kMaxJsonNesting levels inside the
// document, the entries, the entry and an error's object (for a payload). A body itself still
// nests at most kMaxJsonNesting levels.
inline constexpr std::size_t kRecordingsNesting = kMaxJsonNesting + 4;

// The most bytes a recordings file may hold: 1 GiB (a body alone may hold up to 256 MiB).
inline constexpr std::uint64_t kMaxRecordingsBytes = std::uint64_t{1} << 30;

// The document text of every entry of `store`, ending with a line feed.
std::string recordings_to_json(const RecordingStore& store);

// The store described by `text`. A fault (not JSON, not a recordings document, another
// version, an entry of the wrong shape) is a Failure saying what is wrong and where; it never
// throws.
Result<std::shared_ptr<RecordingStore>> recordings_from_json(std::string_view text);

// Reads the file at `path`; failures name the file. A missing file is a failure too, unless
// `missing_is_empty`, when it gives an empty store; so is a directory, a fifo or a device, and
// a file of more than kMaxRecordingsBytes.
Result<std::shared_ptr<RecordingStore>> load_recordings_file(const std::string& path,
                                                             bool missing_is_empty);

// Adds the entries of `store` to the recordings file at `path` (created when missing),
// replacing entries of the same keys and keeping the others. Safe against other recorders of
// the same file: under an exclusive advisory lock (flock on `path.lock`, which stays behind) the
// file is read again and merged, then written to a temporary file of a fresh name in the same
// folder that replaces `path`, so no entry another recorder saved meanwhile is lost and an
// interrupted save never leaves half a file. Symbolic links at `path` or at the lock are
// refused, never followed. Failures name the file; a file that is not a recordings document
// is left as it is.
Result<bool> save_recordings_file(const std::string& path, const RecordingStore& store);

}  // namespace quarn::runtime
