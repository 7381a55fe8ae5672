// The JSON forms of the bucket and account records: what is written for each kind of field, the
// escapes, numbers, and how replies are read.
#include "services/ruk/api/bucket_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/io.h"

namespace tarnwell::ruk::api {
namespace {

// Reports an encoding error as a failure of the calling test but still returns the text, so the
// comparison that follows also shows what was written.
template <class T>
std::string Encode(const T& record) {
  auto [text, err] = EncodeJson(record);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// Each case compares the complete text, so key order matters, and so does the difference between a
// member that is left out, one written as null and one written empty. A change to any field rule
// shows up here.
TEST(BucketJsonTest, RecordsAreWrittenByTheirFieldRules) {
  GrantType grant;
  // One grantee whose id is "*". The condition is deliberately left unset, since it must still be
  // written with its three empty objects.
  grant.Grantee = {{"*"}};
  grant.Permission = {"READ"};
  PutBucketAclArgs acl{{grant}};

  // The first rule sets nothing but its methods and the second sets every member, so together they
  // show which members vanish when empty and which turn into null.
  BucketCORSType bare;
  bare.AllowedMethods = {"GET"};
  BucketCORSType full{{"https://a.example"}, {"GET", "PUT"}, {"x-a"}, {"etag"}, 30};

  PutBucketNotificationReq notification{{PutBucketNotificationSt{}}};

  // Only two members are set. The rest show how an untouched rule looks: empty texts stay as "",
  // and empty lists become null.
  MirrorConfigurationRule mirror;
  mirror.SourceUrl = "http://origin";
  mirror.PassQueryString = true;
  PutBucketMirrorArgs mirrors{{mirror}};

  BucketReplicationType repl;
  repl.Id = "r1";
  // Copied before the destination is set, so the two records differ in the descriptor alone. Its
  // two empty members must not appear in the output.
  BucketReplicationType replTo = repl;
  replTo.Destination = BucketReplicationDescriptor{"dst", "", ""};

  // The wrapper around this rule adds no key of its own: the rule's members stand at the top level
  // of the body.
  BucketInventoryRule rule;
  rule.Id = "inv";
  rule.Destination.TargetBucket = "t";
  rule.MonthlyDate = 3;

  LifecycleRuleType lifecycle;
  // The tags are given with b before a, but the expected text has a first. Sorted keys make the
  // output the same whatever order they were added in.
  lifecycle.Condition.Tag = {{"b", "2"}, {"a", "1"}};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // In the second case the first member, "tags-not-in-body", must not turn up anywhere in the
  // expected text.
  const Case cases[] = {
      {"bucket args: one flag always, the rest only when set", Encode(PutBucketArgs{}),
       R"({"enableMultiAz":false})"},
      {"bucket args, all set", Encode(PutBucketArgs{"tags-not-in-body", true, "lcc", true}),
       R"({"enableMultiAz":true,"lccLocation":"lcc","enableDedicated":true})"},
      {"grant: condition and its three records always objects", Encode(acl),
       R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"],)"
       R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})"},
      {"empty list: null", Encode(PutBucketAclArgs{}), R"({"accessControlList":null})"},
      {"logging: two empty texts", Encode(PutBucketLoggingArgs{}),
       R"({"targetBucket":"","targetPrefix":""})"},
      {"website: two empty texts", Encode(PutBucketStaticWebsiteArgs{}),
       R"({"index":"","notFound":""})"},
      {"cors: omitted lists and zero age left out, absent origins null",
       Encode(PutBucketCorsArgs{{bare, full}}),
       R"({"corsConfiguration":[{"allowedOrigins":null,"allowedMethods":["GET"]},)"
       R"({"allowedOrigins":["https://a.example"],"allowedMethods":["GET","PUT"],)"
       R"("allowedHeaders":["x-a"],"allowedExposeHeaders":["etag"],"maxAgeSeconds":30}]})"},
      {"notification: nested records written empty, lists null", Encode(notification),
       R"({"notifications":[{"id":"","name":"","appId":"","status":"","encryption":{"key":""},)"
       R"("resources":null,"events":null,"apps":null,"contentType":{},"quota":{}}]})"},
      {"mirror: no prefix, the key spelt passQuerystring", Encode(mirrors),
       R"({"bucketMirroringConfiguration":[{"sourceUrl":"http://origin","passQuerystring":true,)"
       R"("mode":"","storageClass":"","passHeaders":null,"ignoreHeaders":null,)"
       R"("customHeaders":null,"backSourceUrl":"","resource":"","suffix":"","fixedKey":"",)"
       R"("prefixReplace":"","version":""}]})"},
      {"replication: absent descriptors left out", Encode(repl),
       R"({"id":"r1","status":"","resource":null,"replicateDeletes":"","createTime":0,)"
       R"("destRegion":""})"},
      {"replication: a present descriptor with its empty members left out", Encode(replTo),
       R"({"id":"r1","status":"","resource":null,"replicateDeletes":"",)"
       R"("destination":{"bucket":"dst"},"createTime":0,"destRegion":""})"},
      {"inventory put: the rule itself, no key of its own", Encode(PutBucketInventoryArgs{rule}),
       R"({"id":"inv","status":"","resource":null,"schedule":"",)"
       R"("destination":{"targetBucket":"t","format":""},"monthlyDate":3})"},
      {"map members in key order", Encode(lifecycle),
       R"({"id":"","status":"","resource":null,"condition":{"time":{"dateGreaterThan":""},)"
       R"("objectSize":{"minSize":0,"maxSize":0},"tag":{"a":"1","b":"2"}},)"
       R"("action":{"name":"","storageClass":""},"ExpiredObjectDeleteMarker":"",)"
       R"("not":{"resource":"","tag":null}})"},
      {"object lock: the capital R key", Encode(InitBucketObjectLockArgs{30}),
       R"({"RetentionDays":30})"},
      {"tags put keys", Encode(PutBucketTagArgs{{{"k", "v"}}}),
       R"({"tags":[{"tagKey":"k","tagValue":"v"}]})"},
      {"share-link body: all five members",
       Encode(RukShareLinkArgs{"B", "https://e", "p/", "", 60}),
       R"({"bucket":"B","endpoint":"https://e","prefix":"p/","shareCode":"",)"
       R"("durationSeconds":60})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(BucketJsonTest, StringsAreEscapedSafelyForHtmlAndAlwaysValidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"x\xff\xc3y", R"("x\ufffd\ufffdy")"},          // stray and cut-off bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteJsonString(c.in), c.want) << c.in;
  // Inside records as well, share-link answers included.
  EXPECT_EQ(Encode(RukShareResBody{"https://l?a=1&b=<2>", 0, ""}),
            R"({"shareUrl":"https://l?a=1\u0026b=\u003c2\u003e","linkExpireTime":0,"shareCode":""})");
}

TEST(BucketJsonTest, NumbersArePlainInTheUsualRangeAndNonFiniteOnesFail) {
  struct Case {
    double in;
    const char* want;
  };
  // The form switches at both ends of the range: 1e20 is written out in full but 1e21 gets an
  // exponent, and 1e-6 is plain but 1.5e-7 is not. The exponent has no padding zero, so it is e-7
  // and not e-07.
  const Case cases[] = {{0.5, "0.5"},         {100, "100"},          {-2.25, "-2.25"},
                        {1e20, "100000000000000000000"},              {1e21, "1e+21"},
                        {1e-6, "0.000001"},   {1.5e-7, "1.5e-7"},    {0, "0"}};
  for (const auto& c : cases) {
    NotificationQuotaSt q;
    q.QuotaSec = c.in;
    // A quota of zero is left out of the record, so that case expects {} and its "0" text is not
    // used.
    std::string want = c.in == 0 ? "{}" : std::string(R"({"quotaSec":)") + c.want + "}";
    EXPECT_EQ(Encode(q), want) << c.in;
  }
  // JSON has no way to write NaN or infinity. The bad value sits in a quota, inside a rule, inside
  // a list, so this also shows that an error deep in a record makes the whole encoding fail.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    PutBucketNotificationSt rule;
    rule.Quota.QuotaSec = bad;
    auto [text, err] = EncodeJson(PutBucketNotificationReq{{rule}});
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Text().find("unsupported value"), std::string::npos) << err.Text();
  }
  // The extremes must come out digit for digit. Passing through a double would lose precision
  // above 2^53 and turn the maximum into 9223372036854775808.
  EXPECT_EQ(Encode(BucketQuotaArgs{INT64_MIN, INT64_MAX}),
            R"({"maxObjectCount":-9223372036854775808,"maxCapacityMegaBytes":9223372036854775807})");
}

TEST(BucketJsonTest, RepliesAreReadByKeyInAnyCaseIgnoringTheUnknown) {
  ListObjectsResult list;
  // The keys differ in letter case from the ones used for writing, and "extra" matches no field.
  // It must be skipped with its nested content and without an error.
  Error err = DecodeJson(R"({"NAME":"b","nextversionidmarker":"v9","MaxKeys":5,"isTruncated":true,
      "contents":[{"key":"k","eTag":"e","size":12,"owner":{"ID":"o"},"isLatest":true},null],
      "commonPrefixes":[{"prefix":"d/"}],"extra":{"x":[1,2]}})",
                         &list);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(list.Name, "b");
  EXPECT_EQ(list.NextVersionidMarker, "v9");
  EXPECT_EQ(list.MaxKeys, 5);
  EXPECT_TRUE(list.IsTruncated);
  // The null at the end of the list still counts as an entry, hence two.
  ASSERT_EQ(list.Contents.size(), 2u);
  EXPECT_EQ(list.Contents[0].Size, 12);
  EXPECT_EQ(list.Contents[0].Owner.Id, "o");
  EXPECT_EQ(list.Contents[1].Key, "");  // a null entry is an empty record
  ASSERT_EQ(list.CommonPrefixes.size(), 1u);
  EXPECT_EQ(list.CommonPrefixes[0].Prefix, "d/");

  MirrorConfigurationRule mirror;
  // Writing uses the key passQuerystring. Because case is ignored, this other spelling fills the
  // same field.
  ASSERT_FALSE(DecodeJson(R"({"passQueryString":true})", &mirror));
  EXPECT_TRUE(mirror.PassQueryString);

  // The get's keys differ from the put's: a reply in the put's form fills nothing.
  GetBucketTagResult tags;
  // An unmatched key is not an error, so success alone does not prove that anything was read. Here
  // the call succeeds and the list stays empty.
  ASSERT_FALSE(DecodeJson(R"({"tags":[{"tagKey":"k","tagValue":"v"}]})", &tags));
  EXPECT_TRUE(tags.Tags.empty());
  ASSERT_FALSE(DecodeJson(R"({"tag":[{"tag_key":"k","tag_value":"v"}]})", &tags));
  ASSERT_EQ(tags.Tags.size(), 1u);
  EXPECT_EQ(tags.Tags[0].TagValue, "v");

  PutBucketInventoryArgs inv;
  ASSERT_FALSE(DecodeJson(R"({"id":"i1","status":"Enabled","resource":["b/*"],
      "destination":{"targetBucket":"t","format":"CSV"},"includedObjectVersions":"All"})",
                          &inv));
  // Reading mirrors writing: the members at the top level of the reply land in the wrapped rule.
  EXPECT_EQ(inv.Rule.Id, "i1");
  EXPECT_EQ(inv.Rule.Destination.Format, "CSV");
  EXPECT_EQ(inv.Rule.IncObjectVersions, "All");

  GetBucketReplicationProgressResult progress;
  // This field takes fractions, unlike the integer fields, which refuse 1.5 in the test below.
  ASSERT_FALSE(DecodeJson(R"({"historyReplicationPercent":42.5})", &progress));
  EXPECT_DOUBLE_EQ(progress.HistoryReplicationPercent, 42.5);

  GetBucketLifecycleResult lc;
  ASSERT_FALSE(DecodeJson(R"({"rule":[{"condition":{"tag":{"z":"1","a":"2"}},
      "expiredobjectdeletemarker":"true","not":{"resource":"r"}}]})",
                          &lc));
  ASSERT_EQ(lc.Rule.size(), 1u);
  EXPECT_EQ(lc.Rule[0].Condition.Tag.at("a"), "2");
  EXPECT_EQ(lc.Rule[0].ExpiredObjectDeleteMarker, "true");
  EXPECT_EQ(lc.Rule[0].Not.Resource, "r");

  GetBucketAclResult acl;
  ASSERT_FALSE(DecodeJson(R"({"accessControlList":[{"grantee":[{"id":"u1"}],
      "permission":["FULL_CONTROL"]}],"owner":{"id":"me"}})",
                          &acl));
  ASSERT_EQ(acl.AccessControlList.size(), 1u);
  EXPECT_EQ(acl.AccessControlList[0].Grantee[0].Id, "u1");
  EXPECT_EQ(acl.Owner.Id, "me");

  // The last of several keys that match wins; null leaves the field as it was.
  LocationType loc;
  ASSERT_FALSE(DecodeJson(R"({"locationConstraint":"a","LocationConstraint":"b"})", &loc));
  EXPECT_EQ(loc.LocationConstraint, "b");
  // The same record is used again on purpose: "b" from the previous call must survive the null.
  ASSERT_FALSE(DecodeJson(R"({"locationConstraint":null})", &loc));
  EXPECT_EQ(loc.LocationConstraint, "b");
  // A bare null is accepted as a reply, while an empty array or a blank text is an error.
  ASSERT_FALSE(DecodeJson("null", &loc));
}

TEST(BucketJsonTest, RepliesOfTheWrongShapeFail) {
  struct Case {
    const char* name;
    std::function<Error()> decode;
  };
  // Builds a decoder for the object lock record, with a fresh record on each run. It keeps only
  // the pointer to the text, which is fine for string literals because they last for the whole
  // program.
  auto with = [](const char* text) {
    return [text] {
      BucketObjectLockResult r;
      return DecodeJson(text, &r);
    };
  };
  // 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer can hold, so it has to
  // fail and not wrap round to -1. The last case puts the wrong value inside a map in a nested
  // record, so the error must travel up from there.
  const Case cases[] = {
      {"text for an integer", with(R"({"retentionDays":"30"})")},
      {"fraction for an integer", with(R"({"retentionDays":1.5})")},
      {"integer beyond 64 bits", with(R"({"retentionDays":18446744073709551615})")},
      {"number for a text", with(R"({"lockStatus":7})")},
      {"array at the top", with("[]")},
      {"not JSON", with("{oops")},
      {"list of the wrong kind",
       [] {
         CopyrightProtectionType r;
         return DecodeJson(R"({"resource":"one"})", &r);
       }},
      {"record given as a text",
       [] {
         ListBucketsResult r;
         return DecodeJson(R"({"owner":"me"})", &r);
       }},
      {"map with a non-text value",
       [] {
         GetBucketLifecycleResult r;
         return DecodeJson(R"({"rule":[{"condition":{"tag":{"a":1}}}]})", &r);
       }},
  };
  // Only the presence of an error is checked, not its wording.
  for (const auto& c : cases) EXPECT_TRUE(c.decode()) << c.name;

  // A reply with nothing but white space gives the end-of-input error itself, so a caller can tell
  // an empty body from a malformed one.
  for (const char* empty : {"", "  \n"}) {
    LocationType r;
    EXPECT_EQ(DecodeJson(empty, &r), io::EOF_);
  }
}

TEST(BucketJsonTest, AShareLinkAnswerComesBackWithItsThreeMembersOnly) {
  RukShareResBody answer;
  ASSERT_FALSE(DecodeJson(R"({"ShareCode":"abc123","shareUrl":"u","extra":true})", &answer));
  // The members are written in the record's own order and spelling, not those of the reply. The
  // unknown "extra" is gone, and the expiry time that the reply lacked is written as 0.
  EXPECT_EQ(Encode(answer), R"({"shareUrl":"u","linkExpireTime":0,"shareCode":"abc123"})");
}

}  // namespace
}  // namespace tarnwell::ruk::api
