/*
 * Pins the fixed tables that turn provider names into numeric kinds and numeric codes into names.
 * Lookups that find nothing are checked as well: they give 0 or an empty string, not an error.
 */
#include "common/code_tables.h"

#include <gtest/gtest.h>

namespace tarnwell::common {
namespace {

TEST(CodeTablesTest, ProviderKinds) {
  // S3 and S3COMPATIBLE share kind 6, so a kind does not lead back to a single name.
  const std::pair<const char*, int32_t> src[] = {
      {"COS", 1},    {"OSS", 2},         {"OBS", 3},          {"KODO", 4},
      {"FDS", 5},    {"S3", 6},          {"S3COMPATIBLE", 6}, {"KS3", 7},
      {"RUK", 8},    {"HTTP", 9},        {"TOS", 10},         {"RUKSHARE", 11},
      {"VORDA", 12}, {"FILESYSTEM", 13}, {"TAVORIX", 16},     {"TAVORIXHDFS", 17},
  };
  for (const auto& [name, code] : src) EXPECT_EQ(SrcCloudType[name], code) << name;
  // The loop alone would miss a name added to the table but not listed here; the size catches it.
  EXPECT_EQ(SrcCloudType.size(), std::size(src));
  // Unknown names, and names not upper-cased by the caller, give kind 0.
  EXPECT_EQ(SrcCloudType["AZURE"], 0);
  EXPECT_EQ(SrcCloudType["cos"], 0);
  EXPECT_FALSE(SrcCloudType.Contains("MOCK"));
  // Destinations are numbered apart from sources: FILESYSTEM is 13 as a source but 1 here, so a
  // kind means nothing without its table.
  EXPECT_EQ(DstCloudType["RUK"], 0);
  EXPECT_EQ(DstCloudType["FILESYSTEM"], 1);
  EXPECT_EQ(DstCloudType["VORDA"], 2);
  EXPECT_EQ(DstCloudType["S3"], 0);
}

TEST(CodeTablesTest, CodeNames) {
  EXPECT_EQ(StatusCodeMap[450], "CODE_TASK_POOL_FULL");
  EXPECT_EQ(StatusCodeMap[451], "CODE_INVALID_TASK_TYPE");
  EXPECT_EQ(StatusCodeMap[455], "CODE_TASK_QUOTA_REACHED");
  EXPECT_EQ(StatusCodeMap[459], "CODE_INVALID_TASK_ID");
  EXPECT_EQ(StatusCodeMap[0], "");
  EXPECT_EQ(AgentStatusMap[1], "AGENT_STATUS_OK");
  EXPECT_EQ(AgentStatusMap[2], "AGENT_USER_NO_TASKS");
  EXPECT_EQ(AgentStatusMap[3], "AGENT_TASK_NOT_EXISTS");
  EXPECT_EQ(AgentStatusMap[4], "AGENT_TOKEN_EXPIRE");
  EXPECT_EQ(AgentStatusMap[5], "");
  EXPECT_EQ(intToStrMap("migType", 1), "INCREMENTAL");
  EXPECT_EQ(intToStrMap("migMode", 0), "FULLY_MANAGED");
  EXPECT_EQ(intToStrMap("strategy", 1), "KEEP_DESTINATION");
  EXPECT_EQ(intToStrMap("strategy", 2), "");
  EXPECT_EQ(intToStrMap("runningStatus", 6), "PARTIALLY_FAILED_FINISHED");
  EXPECT_EQ(intToStrMap("runningStatus", 9), "RETRYING");
  EXPECT_EQ(intToStrMap("runningStatus", 5), "");
  // An unknown table name gives the same empty string as an unknown code.
  EXPECT_EQ(intToStrMap("nosuch", 0), "");
}

}  // namespace
}  // namespace tarnwell::common
