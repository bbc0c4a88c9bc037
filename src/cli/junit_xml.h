// The JUnit XML report of a test run, as CI services read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/eval/test_runner.h"

namespace quarn::cli {

// The tests of one program file: their outcomes, or why the program did not compile.
struct JunitSuite {
  std::string name;  // the program's file name
  std::vector<runtime::TestOutcome> outcomes;
  std::optional<std::string> compile_errors;  // the rendered diagnostics when it did not compile
};

// One <testsuite> per suite holding a <testcase> per outcome, with a <failure> for each failed
// test; a program that did not compile is one failed test case named "compile" whose failure
// text is its diagnostics. Every text escaped for XML.
std::string junit_xml(const std::vector<JunitSuite>& suites);

// `text` with the five XML special characters written as entities and every character XML 1.0
// cannot hold (control characters other than tab, line feed and carriage return) replaced by
// U+FFFD.
std::string xml_escape(const std::string& text);

}  // namespace quarn::cli
