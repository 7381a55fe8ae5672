#include "emulators/http_range.h"

#include <ctime>
#include <optional>
#include <vector>

namespace tarnwell::emulators {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> tagList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string t = trim(value.substr(start, comma - start));
    if (!t.empty()) out.push_back(t);
    start = comma + 1;
  }
  return out;
}

bool strongMatch(const std::string& a, const std::string& b) {
  auto weak = [](const std::string& t) { return t.rfind("W/", 0) == 0; };
  return !a.empty() && !b.empty() && !weak(a) && !weak(b) && a == b;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970.
std::optional<int64_t> httpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

bool ParseByteRange(const std::string& header, int64_t* first, int64_t* last) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rangeText = header.substr(prefix.size());
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  *first = std::stoll(a);
  *last = b.empty() ? -1 : std::stoll(b);
  return *last < 0 || *last >= *first;
}

PreconditionResult EvaluatePreconditions(const Preconditions& request, const std::string& etag,
                                         const std::string& last_modified, bool ranged) {
  if (!request.if_match.empty()) {
    bool any = false;
    for (const auto& tag : tagList(request.if_match)) {
      if (tag == "*" || strongMatch(tag, etag)) any = true;
    }
    if (!any) return PreconditionResult::kFailed;
  } else if (!request.if_unmodified_since.empty()) {
    auto since = httpDate(request.if_unmodified_since);
    auto modified = httpDate(last_modified);
    if (since && modified && *modified > *since) return PreconditionResult::kFailed;
  }
  if (ranged && !request.if_range.empty()) {
    const std::string& v = request.if_range;
    bool match;
    if (v.front() == '"' || v.rfind("W/", 0) == 0) {
      match = strongMatch(v, etag);
    } else {
      auto asked = httpDate(v);
      auto modified = httpDate(last_modified);
      match = asked && modified && *asked == *modified;
    }
    if (!match) return PreconditionResult::kWholeBody;
  }
  return PreconditionResult::kProceed;
}

}  // namespace tarnwell::emulators
