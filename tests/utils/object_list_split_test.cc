// Object-list lines to their fields, one splitter for each line format.
#include "utils/object_list_split.h"

#include <gtest/gtest.h>

namespace tarnwell::utils {
namespace {

using Fields = std::vector<std::string>;

TEST(ObjectListSplit, ByFormat) {
  using Split = Result<Fields> (*)(std::string_view);
  struct Case {
    const char* name;
    Split split;
    std::string line;
    Fields fields;
    const char* err;
  };
  const Case cases[] = {
      {"commas", SplitDefaultObjectList, "a,STANDARD,1\n", {"a", "STANDARD", "1"}, nullptr},
      {"spaces win over commas", SplitDefaultObjectList, "a,b STANDARD 1", {"a,b", "STANDARD", "1"},
       nullptr},
      {"two spaces give an empty field", SplitDefaultObjectList, "a  STANDARD 1",
       {"a", "", "STANDARD", "1"}, nullptr},
      {"trailing comma", SplitDefaultObjectList, "a,S,1,", {"a", "S", "1", ""}, nullptr},
      {"extra fields kept", SplitDefaultObjectList, "a,S,1,x,y", {"a", "S", "1", "x", "y"},
       nullptr},
      {"empty", SplitDefaultObjectList, " \r\n", {}, "line is null"},
      {"too few", SplitDefaultObjectList, "a,STANDARD", {},
       "line has insufficient number of elements"},
      {"tavorix", SplitTAVORIXObjectList, "u,b,o,1,m,c,t\n", {"u", "b", "o", "1", "m", "c", "t"},
       nullptr},
      {"tavorix short", SplitTAVORIXObjectList, "u,b,o,1,m,c", {},
       "line has insufficient number of elements"},
      {"tavorix empty", SplitTAVORIXObjectList, "", {}, "line is null"},
      {"hdfs", SplitTAVORIXHDFSObjectList, "p,b,o,1,t", {"p", "b", "o", "1", "t"}, nullptr},
      {"hdfs spaces are not separators", SplitTAVORIXHDFSObjectList, "p q,b,o,1,t",
       {"p q", "b", "o", "1", "t"}, nullptr},
      {"hdfs short", SplitTAVORIXHDFSObjectList, "p,b,o,1", {},
       "line has insufficient number of elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fields, err] = c.split(c.line);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(fields, c.fields);
    }
  }
}

}  // namespace
}  // namespace tarnwell::utils
