// The explain report's text, section by section.
#include "analysis/explain.h"

#include <cstdint>
#include <cstdio>

#include "analysis/cost.h"
#include "analysis/driver.h"
#include "support/overloaded.h"
#include "syntax/printer.h"
#include "syntax/render.h"

namespace quarn::analysis {
namespace {

std::string spaces(std::size_t level) {
  return std::string(level * 2, ' ');
}

std::string cost_text(const RequestCost& cost) {
  std::string requests = cost.unbounded ? "unbounded requests"
                                        : "\u2264 " + std::to_string(cost.requests) + " request" +
                                              (cost.requests == 1 ? "" : "s");
  std::string parallel = cost.unbounded ? "unbounded" : "up to " + std::to_string(cost.parallel);
  return "  [" + requests + ", " + parallel + " in parallel, " + std::to_string(cost.hops) +
         " hop" + (cost.hops == 1 ? "" : "s") + " deep]";
}

std::string budget_text(const std::optional<syntax::Budget>& budget) {
  if (!budget) {
    return "";
  }
  std::string parts;
  auto add = [&](const char* name, const std::optional<std::uint64_t>& limit) {
    if (limit) {
      parts +=
          (parts.empty() ? "" : ", ") + std::string(name) + " \u2264 " + std::to_string(*limit);
    }
  };
  add("requests", budget->requests);
  add("parallel", budget->parallel);
  add("hops", budget->hops);
  return parts.empty() ? "" : "  (budget: " + parts + ")";
}

// Marks a byte that starts no valid UTF-8 sequence.
constexpr char32_t kInvalidByte = 0x110000;

// Decodes the UTF-8 sequence at `text[i]`, advancing `i`; an invalid byte gives kInvalidByte.
char32_t next_code_point(const std::string& text, std::size_t& i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return kInvalidByte;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kInvalidByte;
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return kInvalidByte;
  }
  i += length;
  return code;
}

// A test description as a quoted string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t code = next_code_point(text, i);
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (code == kInvalidByte) {
          out += "\\u{fffd}";
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
          out += buffer;
        } else {
          out.append(text, start, i - start);
        }
        break;
    }
  }
  return out + "\"";
}

}  // namespace

std::string fan_out_text(const syntax::FanOut& fan_out) {
  return " for each " + fan_out.name + ", " +
         (fan_out.max ? "\u2264 " + std::to_string(*fan_out.max) : std::string("unbounded"));
}

std::string describe_operation(const PlanOp& op) {
  std::string text = std::visit(
      Overloaded{
          [](const OpKind::Fetch& fetch) {
            std::string method = fetch.method == "GET" ? "" : fetch.method + " ";
            return "fetch " + method + fetch.endpoint + " " + route_path_text(fetch.path->segments);
          },
          [](const OpKind::Let&) { return std::string("let"); },
          [](const OpKind::Log&) { return std::string("log"); },
          [](const OpKind::Return&) { return std::string("return"); },
          [](const OpKind::Assert&) { return std::string("assert"); },
          [](const OpKind::Expr& expr) {
            if (!expr.fan_out) {
              return std::string("expr");
            }
            const auto& call = std::get<syntax::Expr::Call>(expr.expr->node);
            return "call " + syntax::print_expr(*call.callee) + "(..)";
          },
          [](const OpKind::Match&) { return std::string("match"); },
      },
      op.kind.node);
  const syntax::FanOut* fan_out = fan_out_of(op);
  return fan_out != nullptr ? text + fan_out_text(*fan_out) : text;
}

namespace {

void append_waves(const ExecutionPlan& plan, std::size_t level, std::string& out) {
  const std::string indent = spaces(level);
  if (plan.waves.empty()) {
    out += indent + "(no live operations)\n";
    return;
  }
  for (std::size_t k = 0; k < plan.waves.size(); ++k) {
    const Wave& wave = plan.waves[k];
    std::uint64_t fetches = 0;
    bool unbounded = false;
    for (std::size_t index : wave) {
      const PlanOp& op = plan.ops[index];
      if (!std::holds_alternative<OpKind::Fetch>(op.kind.node)) {
        continue;
      }
      const syntax::FanOut* fan_out = fan_out_of(op);
      unbounded = unbounded || (fan_out != nullptr && !fan_out->max);
      fetches += fan_out == nullptr ? 1 : fan_out->max.value_or(0);
    }
    out += indent + "wave " + std::to_string(k + 1) + ":";
    if (unbounded) {
      out += "  \u2016 unbounded requests in parallel";
    } else if (fetches > 1) {
      out += "  \u2016 " + std::to_string(fetches) + " requests in parallel";
    }
    out += "\n";
    for (std::size_t index : wave) {
      const PlanOp& op = plan.ops[index];
      out += indent + "  \u2022 " + describe_operation(op) + (op.binds ? " -> " + *op.binds : "") +
             "\n";
      const auto* match = std::get_if<OpKind::Match>(&op.kind.node);
      if (match == nullptr) {
        continue;
      }
      for (const PlanArm& arm : match->arms) {
        if (const auto* block = std::get_if<PlanArm::BlockBody>(&arm.body)) {
          append_waves(*block->plan, level + 2, out);
        }
      }
    }
  }
}

}  // namespace

std::string explain_report(const CheckedProgram& program) {
  std::string out =
      "execution plan (inferred parallelism + request cost)\n" + std::string(52, '=') + "\n";
  CostAnalyzer costs(program.flows);
  if (!program.main.ops.empty()) {
    out += "\nmain:" + cost_text(costs.block_cost(program.main)) + "\n";
    append_waves(program.main, 1, out);
  }
  for (const PlannedFlow& flow : program.flows) {
    std::string params;
    for (std::size_t i = 0; i < flow.params.size(); ++i) {
      params += (i > 0 ? ", " : "") + flow.params[i];
    }
    out += "\nflow " + flow.name + "(" + params + "):" + cost_text(costs.block_cost(flow.plan)) +
           budget_text(flow.budget) + "\n";
    append_waves(flow.plan, 1, out);
  }
  for (const PlannedServer& server : program.servers) {
    out += "\nserver " + server.name + ":\n";
    for (const PlannedRoute& route : server.routes) {
      out += "  route " + route.method + " " + route_path_text(route.path) + ":" +
             cost_text(costs.block_cost(route.plan)) + budget_text(route.budget) + "\n";
      append_waves(route.plan, 2, out);
    }
  }
  for (const PlannedTest& test : program.tests) {
    out += "\ntest " + quoted(test.name) + ":\n";
    append_waves(test.plan, 1, out);
  }
  return out;
}

Result<std::string> explain_source(std::string_view text, const std::string& source_name) {
  CompileOutcome outcome = compile_source(text);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&outcome)) {
    return Failure{syntax::render_diagnostics(*diagnostics, text, source_name)};
  }
  return explain_report(std::get<CheckedProgram>(outcome));
}

}  // namespace quarn::analysis
