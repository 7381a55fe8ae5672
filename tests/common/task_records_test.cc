/*
 * Checks how task records turn into JSON and back, and what they show as text. A record goes
 * through ToJson, is dumped and parsed again as it would be on a connection, then read by FromJson
 * and compared with the one it started from. Further tests feed hand-written JSON to pin exact
 * error texts and the defaults for absent keys, and check that text accepted by InvalidTextField
 * can be dumped.
 */
#include "common/task_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwell::common {
namespace {

using nlohmann::json;

TEST(TaskRecordsTest, TaskInfoRoundTripWithBytesAsBase64) {
  TaskInfo t;
  t.Type = 0;
  t.SrcType = 9;
  t.DstType = 2;
  // The explicit length 6 keeps the leading NUL, at which a plain C string would end. The bytes 00
  // ff 10 6b 65 79 encode to AP8Qa2V5, expected below.
  t.SrcAkEncrypt = std::string("\x00\xff\x10key", 6);
  t.DstSkEncrypt = "s";
  t.SrcBucketName = "b";
  t.SrcObjectName = "dir/ü.txt";
  t.TaskID = "_b_o_1_u";
  t.EncryptionType = 1;
  // 2^40 does not fit in 32 bits, so a narrowed size would fail the comparisons below.
  t.ObjectSize = int64_t{1} << 40;
  t.Strategy = 2;
  t.EnableMD5Validation = true;
  t.LeaseToken = "0123456789abcdef-7";
  t.TaskExpiretime = 600;
  json j;
  ToJson(t, j);
  EXPECT_EQ(j["SrcAkEncrypt"], "AP8Qa2V5");
  EXPECT_EQ(j["DstSkEncrypt"], "cw==");
  EXPECT_EQ(j["SrcSkEncrypt"], "");
  EXPECT_EQ(j["ObjectSize"], int64_t{1} << 40);
  EXPECT_EQ(j["EnableMD5Validation"], true);
  EXPECT_EQ(j["LeaseToken"], "0123456789abcdef-7");
  EXPECT_EQ(j["TaskExpiretime"], 600);
  EXPECT_EQ(j.size(), 50u);  // every field, once

  TaskInfo back;
  // An Error converts to true on failure, so ASSERT_FALSE means the decoding succeeded.
  ASSERT_FALSE(FromJson(json::parse(j.dump()), back));
  EXPECT_EQ(back, t);

  // Text forms leave keys and tokens out.
  t.SrcAk = "PLAINAK";
  t.DstSessionToken = "SESSION";
  t.SrcObjectURL = "https://origin.example/o?e=1&token=BEARER";
  t.SrcEndpoint = "http://nn:9870/webhdfs/v1?delegation=DTOKEN";
  std::string text = t.Fields();
  EXPECT_EQ(text.find("BEARER"), std::string::npos);
  EXPECT_EQ(text.find("DTOKEN"), std::string::npos);
  // The space after "/o" proves that the URL is cut at its query, neither dropped whole nor
  // followed by "?e=1".
  EXPECT_NE(text.find("SrcObjectURL:https://origin.example/o "), std::string::npos) << text;
  EXPECT_EQ(text.find("PLAINAK"), std::string::npos);
  EXPECT_EQ(text.find("SESSION"), std::string::npos);
  // "key" is the readable tail of the bytes in SrcAkEncrypt, so finding it would mean the raw
  // value was printed.
  EXPECT_EQ(text.find("key"), std::string::npos);
  EXPECT_NE(text.find("TaskID:_b_o_1_u"), std::string::npos);
  GetTaskRequest req{5, "SECRET-TOKEN", "10.0.0.1"};
  EXPECT_EQ(req.String(), "{TaskNum:5 ClientIP:10.0.0.1}");
}

// NotWritten travels as an integer key; a report without it (an older worker's) reads as 0, the
// meaning every report had before the key.
TEST(TaskRecordsTest, CompleteTaskRequestWithAndWithoutNotWritten) {
  CompleteTaskRequest r{0, "t0", 23, "validate md5 failed", "10.0.0.2", 8, 0, "", "", "a", "b"};
  for (int32_t notWritten : {0, 1}) {
    r.NotWritten = notWritten;
    json j;
    ToJson(r, j);
    EXPECT_EQ(j["NotWritten"], notWritten);
    EXPECT_EQ(j["LeaseToken"], "");  // and the lease's token, empty here
    EXPECT_EQ(j.size(), 13u);
    CompleteTaskRequest back;
    ASSERT_FALSE(FromJson(json::parse(j.dump()), back));
    EXPECT_EQ(back, r);
    // The spaces on both sides make the match cover the whole value.
    EXPECT_NE(r.String().find(" NotWritten:" + std::to_string(notWritten) + " "), std::string::npos)
        << r.String();
  }
  CompleteTaskRequest old;
  // Eleven keys, without NotWritten and LeaseToken, against the thirteen written above.
  ASSERT_FALSE(DecodeJson(R"({"TaskType":0,"TaskID":"t0","RetCode":23,"ErrInfo":"e",)"
                          R"("ClientIP":"","ObjectSize":8,"IsSkipped":0,"ObjectCRC64":"",)"
                          R"("RUKObjectCRC64":"","ObjectMD5":"a","RUKObjectMD5":"b"})",
                          old));
  EXPECT_EQ(old.RetCode, 23);
  EXPECT_EQ(old.NotWritten, 0);
  // A JSON boolean is not taken as the integer 1.
  EXPECT_EQ(FromJson(json::parse(R"({"NotWritten":true})"), old).Text(),
            "field NotWritten: want an integer in range");
}

TEST(TaskRecordsTest, DecodingErrorsAndDefaults) {
  struct Case {
    const char* json;
    const char* err;  // "" for success
  } cases[] = {
      {R"({})", ""},
      {R"({"TaskType":null,"TaskID":"x"})", ""},
      {R"({"TaskType":"0"})", "field TaskType: want an integer in range"},
      {R"({"TaskType":4294967296})", "field TaskType: want an integer in range"},
      {R"({"TaskType":1.5})", "field TaskType: want an integer in range"},
      {R"({"TaskID":7})", "field TaskID: want a string"},
      {R"([])", "record: want a JSON object"},
  };
  // Null reads like an absent key, while 4294967296 is 2^32 and too large for a 32-bit field.
  for (const Case& c : cases) {
    RenewTaskRequest r;
    Error err = FromJson(json::parse(c.json), r);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.json;
  }
  TaskInfo t;
  EXPECT_EQ(FromJson(json::parse(R"({"SrcAkEncrypt":"!!"})"), t).Text(),
            "field SrcAkEncrypt: want Base64");
  EXPECT_EQ(FromJson(json::parse(R"({"ErrTask":1})"), t).Text(), "field ErrTask: want a boolean");

  GetTaskResponse resp;
  // The index counts from 0: the empty first element decodes with defaults, the second fails.
  EXPECT_EQ(FromJson(json::parse(R"({"Code":0,"Tasks":[{},{"TaskID":3}]})"), resp).Text(),
            "Tasks[1]: field TaskID: want a string");
  // resp is reused after the failed decoding, so a null list must leave it empty whatever that put
  // there.
  ASSERT_FALSE(FromJson(json::parse(R"({"Code":0,"Tasks":null})"), resp));
  EXPECT_TRUE(resp.Tasks.empty());
}

// The rejected texts cover a stray or missing continuation byte, an overlong form (c0 af), a
// surrogate (ed a0 80 is U+D800) and a value past U+10FFFF (f4 90 80 80 is U+110000). An embedded
// NUL is valid.
TEST(TaskRecordsTest, InvalidTextField) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain/ascii", true},          {"\xc3\xbc", true},          {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},     {"\xff", false},              {"\xc3", false},
      {"\x80", false},               {"\xc0\xaf", false},          {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},    {"ok\xe2\x82", false},       {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    TaskInfo t;
    t.SrcObjectName = c.text;
    t.SrcAkEncrypt = "\xff";  // bytes travel as Base64 and may hold anything
    EXPECT_EQ(InvalidTextField(t), c.valid ? "" : "SrcObjectName") << c.text;
    if (c.valid) {
      json j;
      ToJson(t, j);
      // dump() throws on invalid UTF-8 by default, so a text wrongly accepted would show here.
      EXPECT_NO_THROW(j.dump());
    }
  }
}

}  // namespace
}  // namespace tarnwell::common
