// What a pipeline stage does: the one list of operators that the parser's operator table, the
// lowered program and the runtime share. It lives apart from the tree so that the runtime can
// name a stage without seeing syntax.
#pragma once

namespace quarn {

enum class PipelineOperator {
  Filter,
  Map,
  Sort,
  Limit,
  Skip,
  Reverse,
  Unique,
  Flatten,
  Count,
  Sum
};

}  // namespace quarn
