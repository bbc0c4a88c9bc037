// Which fields of its elements a pipeline can observe. A body's records can then be read with
// only those fields, and the others are never built: nothing downstream can tell the difference.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/lowered.h"
#include "runtime/eval/pipeline.h"
#include "runtime/eval/value_json.h"

namespace quarn::runtime {

// The names of the top-level fields of a pipeline item that `expr` can read, or nullopt when it
// may see the item as a whole (a lambda's parameter used other than for a field read, a method
// called on the item, a match, ...). `lambda_binds_item`: a lambda at the top of `expr` binds
// its parameter to the item (filter and map arguments); elsewhere a top-level lambda counts as
// seeing the whole item. Over-reporting is harmless, under-reporting never happens.
std::optional<std::vector<std::string>> item_fields_read(const lowered::Expr& expr,
                                                         bool lambda_binds_item);

// The fields of an input element that `stages` can observe when its record elements keep only
// them: the fields every stage reads up to the first that replaces or consumes the elements
// (map, count, sum by a key), in no particular order and possibly repeated. Nullopt when some
// stage, or the result, can see an element whole.
std::optional<std::vector<std::string>> element_fields_read(std::span<const lowered::Stage> stages);

// When the first stage of `stream`'s pipeline `stages` is a filter that reads known fields of its
// item: a probe that asks the filter about each record from those fields alone, before the
// record is built, and hands the records it keeps to the stream.
std::optional<ElementProbe> filter_probe(std::span<const lowered::Stage> stages,
                                         PipelineStream& stream);

}  // namespace quarn::runtime
