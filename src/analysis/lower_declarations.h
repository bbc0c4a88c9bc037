// Lowering of declarations: a program's records and mocks turned into the form the runtime reads
// (lowered_declarations.h).
#pragma once

#include "analysis/lowered_declarations.h"
#include "analysis/types.h"
#include "syntax/program.h"

namespace quarn::analysis {

// The shape of the written type `type`.
lowered::TypeShape lower_type(const syntax::TypeRef& type);

// The mock `decl`, its path literals encoded as requests carry them and its responses lowered.
lowered::Mock lower_mock(const syntax::MockDecl& decl);

// The records of `types`.
lowered::RecordTable lower_records(const TypeTable& types);

// The records of `types` and every mock of `program`.
lowered::Declarations lower_declarations(const syntax::Program& program, const TypeTable& types);

}  // namespace quarn::analysis
