// Writing JUnit XML reports.
#include "cli/junit_xml.h"

#include <cstdio>

namespace quarn::cli {
namespace {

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
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string junit_xml(const std::string& suite,
                      const std::vector<runtime::TestOutcome>& outcomes) {
  std::size_t failures = 0;
  std::chrono::nanoseconds total{0};
  for (const runtime::TestOutcome& outcome : outcomes) {
    failures += outcome.passed ? 0 : 1;
    total = std::max(total, outcome.duration);  // concurrent: the run lasts as long as its longest
  }
  const std::string name = xml_escape(suite);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" time=\"" + seconds(total) + "\">\n";
  out += "  <testsuite name=\"" + name + "\" tests=\"" + std::to_string(outcomes.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
         seconds(total) + "\">\n";
  for (const runtime::TestOutcome& outcome : outcomes) {
    out += "    <testcase classname=\"" + name + "\" name=\"" + xml_escape(outcome.name) +
           "\" time=\"" + seconds(outcome.duration) + "\"";
    if (outcome.passed) {
      out += "/>\n";
      continue;
    }
    out += ">\n      <failure message=\"" + xml_escape(outcome.message) + "\">" +
           xml_escape(outcome.message) + "</failure>\n    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace quarn::cli
