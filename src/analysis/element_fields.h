// Which fields of its elements a fetch's pipeline can observe, worked out once on the lowered
// pipeline. A body's records can then be read with only those fields, and the others are never
// built: nothing downstream can tell the difference.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/lowered.h"

namespace quarn::analysis {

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

// When the first of `stages` is a filter that reads known fields of its item: those fields, from
// which the filter can decide about a record before the record is built.
std::optional<std::vector<std::string>> leading_filter_fields(
    std::span<const lowered::Stage> stages);

}  // namespace quarn::analysis
