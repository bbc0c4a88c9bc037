// Line diffs by the greedy shortest-edit-script walk over diagonals, with the edit distance
// capped: every step keeps its frontier for the walk back, which costs memory quadratic in the
// number of edits, so past kMaxEdits the texts are treated as one replaced block instead.
#include "cli/unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace quarn::cli {
namespace {

constexpr std::ptrdiff_t kMaxEdits = 1000;
constexpr std::size_t kContext = 3;

// The lines of `text`, each with its line feed (the last one may lack it).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

enum class EditKind { Keep, Remove, Add };

struct Edit {
  EditKind kind;
  std::size_t before_line;  // 0-based index into the old lines (Keep, Remove)
  std::size_t after_line;   // 0-based index into the new lines (Keep, Add)
};

using Lines = std::vector<std::string_view>;

// The edit script from `a` to `b`, or nothing when it needs more than kMaxEdits edits.
std::optional<std::vector<Edit>> shortest_edits(const Lines& a, const Lines& b) {
  auto n = static_cast<std::ptrdiff_t>(a.size());
  auto m = static_cast<std::ptrdiff_t>(b.size());
  std::ptrdiff_t limit = std::min(n + m, kMaxEdits);
  std::ptrdiff_t offset = limit + 1;
  std::vector<std::ptrdiff_t> frontier(2 * offset + 1, 0);
  // trace[d]: the frontier on diagonals -d..d as it stood before step d.
  std::vector<std::vector<std::ptrdiff_t>> trace;
  for (std::ptrdiff_t d = 0; d <= limit; ++d) {
    trace.emplace_back(frontier.begin() + (offset - d), frontier.begin() + (offset + d + 1));
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x =
          (k == -d || (k != d && frontier[offset + k - 1] < frontier[offset + k + 1]))
              ? frontier[offset + k + 1]
              : frontier[offset + k - 1] + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      frontier[offset + k] = x;
      if (x >= n && y >= m) {
        // Walk back through the saved frontiers, collecting the edits in reverse.
        std::vector<Edit> edits;
        for (std::ptrdiff_t step = d; step >= 0; --step) {
          const std::vector<std::ptrdiff_t>& saved = trace[step];
          auto v = [&](std::ptrdiff_t diagonal) { return saved[diagonal + step]; };
          std::ptrdiff_t kk = x - y;
          std::ptrdiff_t previous_k = 0;
          std::ptrdiff_t previous_x = 0;
          if (step > 0) {
            bool down = kk == -step || (kk != step && v(kk - 1) < v(kk + 1));
            previous_k = down ? kk + 1 : kk - 1;
            previous_x = v(previous_k);
          }
          std::ptrdiff_t previous_y = previous_x - previous_k;
          while (x > previous_x && y > previous_y) {
            --x;
            --y;
            edits.push_back(
                {EditKind::Keep, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
          }
          if (step > 0) {
            if (x == previous_x) {
              --y;
              edits.push_back(
                  {EditKind::Add, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
            } else {
              --x;
              edits.push_back(
                  {EditKind::Remove, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
            }
          }
        }
        std::reverse(edits.begin(), edits.end());
        return edits;
      }
    }
  }
  return std::nullopt;
}

// The edits that keep the common head and tail and replace everything between them.
std::vector<Edit> replace_middle(const Lines& a, const Lines& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    ++head;
  }
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < head; ++i) {
    edits.push_back({EditKind::Keep, i, i});
  }
  for (std::size_t i = head; i < a.size() - tail; ++i) {
    edits.push_back({EditKind::Remove, i, head});
  }
  for (std::size_t j = head; j < b.size() - tail; ++j) {
    edits.push_back({EditKind::Add, a.size() - tail, j});
  }
  for (std::size_t t = tail; t > 0; --t) {
    edits.push_back({EditKind::Keep, a.size() - t, b.size() - t});
  }
  return edits;
}

// "start,count" of a hunk side ("start" alone for one line); a side without lines names the
// line before it.
std::string hunk_range(std::size_t first, std::size_t count) {
  std::size_t start = count == 0 ? first : first + 1;
  return count == 1 ? std::to_string(start) : std::to_string(start) + "," + std::to_string(count);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') {
    out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, const std::string& name) {
  if (before == after) {
    return {};
  }
  Lines a = split_lines(before);
  Lines b = split_lines(after);
  std::vector<Edit> edits = shortest_edits(a, b).value_or(std::vector<Edit>{});
  if (edits.empty()) {
    edits = replace_middle(a, b);
  }
  std::string out = "--- a/" + name + "\n+++ b/" + name + "\n";
  std::size_t i = 0;
  while (i < edits.size()) {
    if (edits[i].kind == EditKind::Keep) {
      ++i;
      continue;
    }
    // A hunk: this change, the changes within 2 * kContext kept lines of it, and context.
    std::size_t first = i >= kContext ? i - kContext : 0;
    std::size_t last = i;
    std::size_t kept_run = 0;
    for (std::size_t j = i; j < edits.size(); ++j) {
      if (edits[j].kind == EditKind::Keep) {
        if (++kept_run > 2 * kContext) {
          break;
        }
      } else {
        kept_run = 0;
        last = j;
      }
    }
    std::size_t end = std::min(edits.size(), last + 1 + kContext);
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t j = first; j < end; ++j) {
      old_count += edits[j].kind != EditKind::Add ? 1 : 0;
      new_count += edits[j].kind != EditKind::Remove ? 1 : 0;
    }
    out += "@@ -" + hunk_range(edits[first].before_line, old_count) + " +" +
           hunk_range(edits[first].after_line, new_count) + " @@\n";
    for (std::size_t j = first; j < end; ++j) {
      const Edit& edit = edits[j];
      switch (edit.kind) {
        case EditKind::Keep:
          append_line(out, ' ', a[edit.before_line]);
          break;
        case EditKind::Remove:
          append_line(out, '-', a[edit.before_line]);
          break;
        case EditKind::Add:
          append_line(out, '+', b[edit.after_line]);
          break;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace quarn::cli
