#include "emulators/http_range.h"

namespace tarnwell::emulators {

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

}  // namespace tarnwell::emulators
