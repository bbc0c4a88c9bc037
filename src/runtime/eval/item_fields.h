// Records decided before they are built: a leading filter asked about each record from the
// fields it reads alone (worked out at lowering, see analysis/element_fields.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/eval/pipeline.h"
#include "runtime/eval/value_json.h"

namespace quarn::runtime {

// When `stream`'s pipeline runs per element and `filter_fields` holds the fields its leading
// filter reads: a probe that asks the filter about each record from those fields alone, before
// the record is built, and hands the records it keeps to the stream.
std::optional<ElementProbe> filter_probe(
    const std::optional<std::vector<std::string>>& filter_fields, PipelineStream& stream);

}  // namespace quarn::runtime
