/*
 * Splits a fused stream's leading filter from its later stages, as two callbacks.
 */
#include "runtime/eval/item_fields.h"

namespace quarn::runtime {

std::optional<ElementProbe> filter_probe(
    const std::optional<std::vector<std::string>>& filter_fields, PipelineStream& stream) {
  if (!filter_fields || !stream.is_fused()) {
    return std::nullopt;
  }
  // Both lambdas refer to `stream`, which must outlive the probe; push_admitted skips the leading
  // filter that admits has already run.
  return ElementProbe{*filter_fields,
                      [&stream](const Value& probe) { return stream.admits(probe); },
                      [&stream](Value element) { stream.push_admitted(std::move(element)); }};
}

}  // namespace quarn::runtime
