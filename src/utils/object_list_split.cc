#include "utils/object_list_split.h"

#include <utility>

#include "base/errors.h"
#include "base/strings.h"

namespace tarnwell::utils {
namespace {

Result<std::vector<std::string>> splitAtLeast(std::string_view line, std::string_view sep,
                                              size_t least) {
  std::string_view t = strings::TrimSpace(line);
  if (t.empty()) return {{}, errors::New("line is null")};
  std::vector<std::string> fields = strings::Split(t, sep);
  if (fields.size() < least) {
    return {{}, errors::New("line has insufficient number of elements")};
  }
  return {std::move(fields), {}};
}

}  // namespace

Result<std::vector<std::string>> SplitDefaultObjectList(std::string_view line) {
  std::string_view t = strings::TrimSpace(line);
  bool spaced = t.find(' ') != std::string_view::npos;
  return splitAtLeast(line, spaced ? " " : ",", 3);
}

Result<std::vector<std::string>> SplitTAVORIXObjectList(std::string_view line) {
  return splitAtLeast(line, ",", 7);
}

Result<std::vector<std::string>> SplitTAVORIXHDFSObjectList(std::string_view line) {
  return splitAtLeast(line, ",", 5);
}

}  // namespace tarnwell::utils
