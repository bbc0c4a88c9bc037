// Edit distance and name suggestions.
#include "syntax/suggest.h"

#include <algorithm>
#include <limits>

#include "support/utf8.h"

namespace quarn::syntax {
namespace {

// Decodes UTF-8 into scalar values; a malformed byte stands for itself, which cannot happen
// for text that came in as a Python str.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    out.push_back(c.valid ? c.value : static_cast<unsigned char>(text[i]));
    i += c.length;
  }
  return out;
}

constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max() / 2;

// The distance when it is at most `limit`; otherwise some value above `limit`. Only cells
// within `limit` of the diagonal are computed: every step away from it costs at least one edit,
// so a path that leaves the band is already too long. That keeps a suggestion for a huge name
// linear in its length.
std::size_t bounded_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b,
                             std::size_t limit) {
  std::size_t n = a.size();
  std::size_t m = b.size();
  if ((n > m ? n - m : m - n) > limit) {
    return limit + 1;
  }
  std::vector<std::size_t> before_previous(m + 1, kFar);
  std::vector<std::size_t> previous(m + 1, kFar);
  std::vector<std::size_t> current(m + 1, kFar);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t from = i > limit ? i - limit : 1;
    std::size_t to = std::min(m, i + limit);
    // The buffer still holds row i - 3; only the cell left of the band is read before being
    // written (the one right of it was never written by an earlier row).
    current[0] = i <= limit ? i : kFar;
    current[from - 1] = from == 1 ? current[0] : kFar;
    for (std::size_t j = from; j <= to; ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = previous[j - 1] + cost;
      best = std::min(best, current[j - 1] + 1);
      best = std::min(best, previous[j] + 1);
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, before_previous[j - 2] + 1);
      }
      current[j] = std::min(best, kFar);
    }
    std::swap(before_previous, previous);
    std::swap(previous, current);
  }
  return previous[m];
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> left = scalars_of(a);
  std::vector<char32_t> right = scalars_of(b);
  return bounded_distance(left, right, std::max(left.size(), right.size()));
}

std::optional<std::string> suggest_similar(std::string_view name,
                                           const std::vector<std::string>& candidates) {
  // No threshold exceeds 3, so distances beyond 3 only need to be known as "too far".
  constexpr std::size_t kMaxThreshold = 3;
  std::vector<char32_t> wanted = scalars_of(name);
  const std::string* kept = nullptr;
  std::size_t kept_distance = 0;
  for (const std::string& candidate : candidates) {
    std::size_t distance = bounded_distance(wanted, scalars_of(candidate), kMaxThreshold);
    if (kept == nullptr || distance < kept_distance) {
      kept = &candidate;
      kept_distance = distance;
    }
  }
  if (kept == nullptr) {
    return std::nullopt;
  }
  std::size_t longest = std::max(name.size(), kept->size());
  std::size_t threshold = longest < 3 ? 1 : std::min<std::size_t>(longest / 3, kMaxThreshold);
  if (kept_distance <= threshold) {
    return *kept;
  }
  return std::nullopt;
}

}  // namespace quarn::syntax
