// The JUnit XML report of a test run, as CI services read it.
#pragma once

#include <string>
#include <vector>

#include "runtime/test_runner.h"

namespace quarn::cli {

// One <testsuite> named `suite` (the program's file name) holding a <testcase> per outcome,
// with a <failure> for each failed test; every text escaped for XML.
std::string junit_xml(const std::string& suite, const std::vector<runtime::TestOutcome>& outcomes);

// `text` with the five XML special characters written as entities and every character XML 1.0
// cannot hold (control characters other than tab, line feed and carriage return) replaced by
// U+FFFD.
std::string xml_escape(const std::string& text);

}  // namespace quarn::cli
