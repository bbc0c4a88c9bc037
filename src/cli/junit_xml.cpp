// Writing JUnit XML reports.
#include "cli/junit_xml.h"

#include <cstdio>

namespace quarn::cli {
namespace {

// Builds a JUnit XML report as one string. Each suite's cases are written first while its counts
// and time are summed, because the opening tag that carries the totals comes before them; the same
// is done once more for the whole report. Times are printed in seconds with three decimals.
std::string seconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1e9);
  return text;
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 forbids these control characters even as references, so each becomes U+FFFD,
        // written as its three UTF-8 bytes. Without the unsigned cast, bytes from 0x80 up could be
        // negative and non-ASCII text would be replaced too.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// `suite` must arrive already escaped, while `name` and `failure` are escaped here. A null
// `failure` means the test passed.
std::string testcase_xml(const std::string& suite, const std::string& name,
                         std::chrono::nanoseconds duration, const std::string* failure) {
  std::string out = "    <testcase classname=\"" + suite + "\" name=\"" + xml_escape(name) +
                    "\" time=\"" + seconds(duration) + "\"";
  if (failure == nullptr) {
    return out + "/>\n";
  }
  // The message attribute holds the first line; the element holds all of it.
  std::string first_line = failure->substr(0, failure->find('\n'));
  return out + ">\n      <failure message=\"" + xml_escape(first_line) + "\">" +
         xml_escape(*failure) + "</failure>\n    </testcase>\n";
}

}  // namespace

std::string junit_xml(const std::vector<JunitSuite>& suites) {
  std::size_t all_tests = 0;
  std::size_t all_failures = 0;
  std::chrono::nanoseconds all_time{0};
  std::string body;
  for (const JunitSuite& suite : suites) {
    const std::string name = xml_escape(suite.name);
    // A program that does not compile counts as one failed test, matching the single "compile"
    // case below; the counts agree only if such a suite has no outcomes.
    std::size_t tests = suite.compile_errors ? 1 : suite.outcomes.size();
    std::size_t failures = suite.compile_errors ? 1 : 0;
    std::chrono::nanoseconds total{0};
    std::string cases;
    if (suite.compile_errors) {
      cases += testcase_xml(name, "compile", total, &*suite.compile_errors);
    }
    for (const runtime::TestOutcome& outcome : suite.outcomes) {
      failures += outcome.passed ? 0 : 1;
      total = std::max(total, outcome.duration);  // concurrent: as long as the longest
      cases += testcase_xml(name, outcome.name, outcome.duration,
                            outcome.passed ? nullptr : &outcome.message);
    }
    body += "  <testsuite name=\"" + name + "\" tests=\"" + std::to_string(tests) +
            "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
            seconds(total) + "\">\n" + cases + "  </testsuite>\n";
    all_tests += tests;
    all_failures += failures;
    // Suites with longest tests of 1.2 s and 0.3 s give 1.5 s in all.
    all_time += total;  // the programs run one after another
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" +
         std::to_string(all_tests) + "\" failures=\"" + std::to_string(all_failures) +
         "\" time=\"" + seconds(all_time) + "\">\n" + body + "</testsuites>\n";
}

}  // namespace quarn::cli
