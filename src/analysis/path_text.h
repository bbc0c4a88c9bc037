// The text a literal path segment is sent as, without the rest of the request templates, for the
// places that encode paths outside the analysis (mocks match the text the fetch step sends).
#pragma once

#include <string>
#include <string_view>

namespace quarn::analysis {

// Appends `text`, a literal path segment, to `out` as it is sent; defined with the request
// templates (request_template.cpp), which encode literal segments the same way.
void append_path_text(std::string& out, std::string_view text);

}  // namespace quarn::analysis
