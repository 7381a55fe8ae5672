// The client's bucket and account methods over loopback against the recording service emulator:
// the body variants, the client-level options on the methods that apply them, the existence
// checks, and the share link through the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "emulators/recorded_exchange.h"
#include "emulators/service_emulator.h"
#include "jex/errors.h"
#include "services/ruk/client.h"

namespace tarnwell::ruk {
namespace {

using emulators::QueryItems;
using emulators::RecordedRequest;
using emulators::Reply;
using emulators::ServiceEmulator;

// Folds an error into one comparable string, so table rows can state success as "ok" and a
// mismatch prints the full message. The "error: " in front is part of what the prefixes in
// FailuresBeforeSending match.
std::string Show(const Error& err) { return err ? "error: " + err.Text() : "ok"; }

// Gives an option that fails without touching the table. Its text "bad option" ends the message,
// and whatever a method puts in front of it shows which layer ran the option.
api::Option Failing() {
  return [](api::OptionTable&) { return errors::New("bad option"); };
}

// Each test gets its own emulator and a client signing with the one credential pair registered
// there, so requests and scripted answers do not carry over between tests.
class ClientBucketTest : public ::testing::Test {
 protected:
  // The emulator has to be started before its endpoint is read for the client. A fatal failure
  // here makes gtest skip the test body, so no test runs with a null client_.
  void SetUp() override {
    ASSERT_TRUE(emu_.Start());
    emu_.AddCredential("AK", "SK");
    client_ = NewFor(emu_.Endpoint());
  }

  // No retries: each scripted answer is the one the call sees.
  static std::shared_ptr<Client> NewFor(const std::string& endpoint) {
    auto config = NewRukClientConfig("AK", "SK", endpoint);
    // The tests that count exactly one request, and the 500 row of ExistenceChecks, depend on
    // this: a second attempt would go beyond the single scripted answer.
    config.retryPolicy = std::make_shared<api::RukRetryPolicy>(0, 1, 1);
    auto [c, err] = NewClientWithConfig(config);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot be used
    // in a function that returns a value.
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Runs call against one scripted answer; the one request it sent, or none.
  std::vector<RecordedRequest> RunOnce(const std::function<void()>& call, Reply reply) {
    // The reply is a by-value parameter, so moving it on consumes only this call's copy.
    // ExistenceChecks relies on that when it passes the same c.reply twice.
    return emulators::RunWithReply(emu_, call, std::move(reply));
  }

  // Declared before client_ and therefore destroyed after it: the client is released while the
  // emulator object still exists. Bodies are kept because the tests compare them byte for byte.
  ServiceEmulator emu_{emulators::KeepingBodies()};
  std::shared_ptr<Client> client_;
};

// Each row pairs one client call with the exact request it must put on the wire; the loop at the
// end runs them all against the same successful answer.
TEST_F(ClientBucketTest, BodyVariantsAndWrappersSendWhatTheRequestFunctionsSend) {
  api::GrantType grant;
  grant.Grantee = {{"u1"}};
  grant.Permission = {"READ"};
  api::BucketCORSType rule;
  rule.AllowedOrigins = {"*"};
  rule.AllowedMethods = {"GET"};
  // The call returns a bare Error so that methods with a result (through .err) and methods without
  // one fit the same table. An empty query, body or aclHeader is an expectation too: nothing of
  // that kind may be sent.
  struct Row {
    const char* name;
    std::function<Error(Client&)> call;
    const char* method;
    const char* path;
    std::vector<std::string> query;
    std::string body;
    std::string aclHeader;
  };
  // Defaults show up in the expected requests: page size 0 and null listing arguments both go out
  // as maxKeys=1000, and empty marker strings add no query item. Query items are compared still
  // escaped, so the prefix "p/" reads p%2F.
  const Row rows[] = {
      {"SimpleListObjects with page size 0",
       [](Client& c) { return c.SimpleListObjects("bkt", "p/", 0, "", "").err; }, "GET", "/bkt",
       {"maxKeys=1000", "prefix=p%2F"}, "", ""},
      {"ListObjectVersions", [](Client& c) { return c.ListObjectVersions("bkt", nullptr).err; },
       "GET", "/bkt", {"maxKeys=1000", "versions"}, "", ""},
      {"PutBucket: no body", [](Client& c) { return c.PutBucket("bkt").err; }, "PUT", "/bkt", {},
       "", ""},
      {"PutBucketWithArgs",
       [](Client& c) {
         // Default arguments still produce a body, {"enableMultiAz":false}, whereas plain
         // PutBucket in the row above sends none.
         api::PutBucketArgs a;
         return c.PutBucketWithArgs("bkt", &a).err;
       },
       "PUT", "/bkt", {}, R"({"enableMultiAz":false})", ""},
      {"PutBucketAclFromCanned",
       [](Client& c) { return c.PutBucketAclFromCanned("bkt", "public-read"); }, "PUT", "/bkt",
       {"acl"}, "", "public-read"},
      {"PutBucketAclFromString",
       [](Client& c) { return c.PutBucketAclFromString("bkt", R"({"accessControlList":null})"); },
       "PUT", "/bkt", {"acl"}, R"({"accessControlList":null})", ""},
      {"PutBucketAclFromStruct",
       [grant](Client& c) { return c.PutBucketAclFromStruct("bkt", {{grant}}); }, "PUT", "/bkt",
       {"acl"},
       R"({"accessControlList":[{"grantee":[{"id":"u1"}],"permission":["READ"],)"
       R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})",
       ""},
      {"PutBucketLoggingFromStruct",
       [](Client& c) { return c.PutBucketLoggingFromStruct("bkt", {}); }, "PUT", "/bkt",
       {"logging"}, R"({"targetBucket":"","targetPrefix":""})", ""},
      {"PutBucketLifecycleFromString",
       [](Client& c) { return c.PutBucketLifecycleFromString("bkt", R"({"rule":null})"); }, "PUT",
       "/bkt", {"lifecycle"}, R"({"rule":null})", ""},
      {"PutBucketReplicationFromStruct",
       [](Client& c) {
         // Only Id is set, yet the body spells out every field with its empty, null or zero value.
         // "r1" is expected twice, as the body's id and as the query item id=r1.
         api::PutBucketReplicationArgs r;
         r.Id = "r1";
         return c.PutBucketReplicationFromStruct("bkt", r, "r1");
       },
       "PUT", "/bkt", {"id=r1", "replication"},
       R"({"id":"r1","status":"","resource":null,"replicateDeletes":"","createTime":0,)"
       R"("destRegion":""})",
       ""},
      {"SimplePutBucketStaticWebsite",
       [](Client& c) { return c.SimplePutBucketStaticWebsite("bkt", "", ""); }, "PUT", "/bkt",
       {"website"}, R"({"index":"","notFound":""})", ""},
      {"PutBucketCorsFromStruct",
       [rule](Client& c) { return c.PutBucketCorsFromStruct("bkt", {{rule}}); }, "PUT", "/bkt",
       {"cors"}, R"({"corsConfiguration":[{"allowedOrigins":["*"],"allowedMethods":["GET"]}]})",
       ""},
      {"PutBucketCopyrightProtection",
       [](Client& c) { return c.PutBucketCopyrightProtection("bkt", {"bkt/x"}); }, "PUT", "/bkt",
       {"copyrightProtection"}, R"({"resource":["bkt/x"]})", ""},
      {"CompleteBucketObjectLock", [](Client& c) { return c.CompleteBucketObjectLock("bkt"); },
       "POST", "/bkt", {"completeobjectlock"}, "", ""},
      {"PutUserQuota",
       [](Client& c) {
         // The braces fill the fields by position, and the different values 2 and 3 would expose a
         // swap. The path is "/" because the quota belongs to the account, not to a bucket.
         api::UserQuotaArgs q{2, 3};
         return c.PutUserQuota(&q);
       },
       "PUT", "/", {"userQuota"}, R"({"maxBucketCount":2,"maxCapacityMegaBytes":3})", ""},
  };
  // One answer serves every row: the listings must be able to parse it, and the other methods must
  // succeed with it as well.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto recs = RunOnce([&] { EXPECT_EQ(Show(row.call(*client_)), "ok"); },
                        Reply::Ok(R"({"name":"bkt"})"));
    // Fatal, because the checks below index recs[0], which does not exist if nothing was sent.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].auth_code, "");
    EXPECT_FALSE(recs[0].bad_digest);
    EXPECT_EQ(recs[0].method, row.method);
    EXPECT_EQ(recs[0].raw_path, row.path);
    EXPECT_EQ(QueryItems(recs[0].raw_query), row.query);
    EXPECT_EQ(recs[0].body, row.body);
    // Only the canned ACL row expects a value. For the others the lookup must give an empty
    // string, so an ACL passed as a body may not also appear as a header.
    EXPECT_EQ(recs[0].Header("x-jex-acl"), row.aclHeader);
  }
}

// Every case must fail with the expected text and leave the emulator without a recorded request;
// both are needed, since an error alone could also come from the answer.
TEST_F(ClientBucketTest, FailuresBeforeSending) {
  // The process id keeps the name distinct between concurrent runs. Nothing in this test creates
  // the path.
  const std::string missing = ::testing::TempDir() + "/no-such-" + std::to_string(getpid());
  struct Case {
    const char* name;
    std::function<Error(Client&)> call;
    std::string wantPrefix;
  };
  // The same failing option separates two groups of methods. ListBuckets and the ACL method run it
  // at client level and report "Handle ruk client options failed: ", while GetBucketTrash reports
  // "Handle options occur error: " from the request. Moving a method from one group to the other
  // changes its message.
  const Case cases[] = {
      {"file variant, missing file",
       [&](Client& c) { return c.PutBucketCorsFromFile("bkt", missing); }, "error: open "},
      {"ACL file variant, missing file",
       [&](Client& c) { return c.PutBucketAclFromFile("bkt", missing); }, "error: open "},
      {"replication file variant, missing file",
       [&](Client& c) { return c.PutBucketReplicationFromFile("bkt", missing, ""); },
       "error: open "},
      {"client-level options fail on a listing",
       [](Client& c) { return c.ListBuckets({Failing()}).err; },
       "error: Handle ruk client options failed: RukContext Options: bad option"},
      {"and on an ACL method",
       [](Client& c) { return c.PutBucketAclFromCanned("bkt", "private", {Failing()}); },
       "error: Handle ruk client options failed: "},
      {"elsewhere only the request's own option step sees them",
       [](Client& c) { return c.GetBucketTrash("bkt", {Failing()}).err; },
       "error: Handle options occur error: bad option"},
      {"logging without a body", [](Client& c) { return c.PutBucketLogging("bkt", nullptr); },
       "error: logging config is nil"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The text leaves through a captured variable because RunOnce returns the recorded requests. A
    // success is scripted, so a call that did get through would not look like a refusal.
    auto recs = RunOnce([&] { got = Show(c.call(*client_)); }, Reply::Ok());
    EXPECT_TRUE(strings::HasPrefix(got, c.wantPrefix)) << c.name << ": " << got;
    EXPECT_TRUE(recs.empty()) << c.name;
  }
}

TEST_F(ClientBucketTest, ExistenceChecks) {
  // Builds an answer without an error body. The type header is left out altogether for "", so that
  // row covers an absent header rather than an empty one.
  auto with = [](int status, std::string type) {
    Reply r;
    r.status = status;
    r.no_error_body = true;
    if (!type.empty()) r.headers = {{"x-jex-bucket-type", type}};
    return r;
  };
  struct Case {
    Reply reply;
    bool exists;
    bool failed;
    bool ns;
  };
  // A 403 still proves the bucket exists, a 404 means absent without an error, and any verdict on
  // a 500 is an error. The type is matched exactly, so "Namespace" does not count, and it is
  // ignored on 404 and 500 even though the header is there.
  const Case cases[] = {
      {with(200, ""), true, false, false},
      {with(200, "namespace"), true, false, true},
      {with(200, "Namespace"), true, false, false},
      {with(403, "namespace"), true, false, true},
      {with(404, "namespace"), false, false, false},
      {with(500, "namespace"), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Every case runs twice, once for each method, because a run scripts a single answer.
    RunOnce(
        [&] {
          auto [exists, err] = client_->DoesBucketExist("bkt");
          EXPECT_EQ(exists, c.exists);
          EXPECT_EQ(bool(err), c.failed) << Show(err);
          if (c.failed) {
            // The server did answer, so the error has to be the service kind. The unreachable
            // endpoint at the end of this test must give the client kind instead.
            EXPECT_TRUE(errors::As<jex::JexServiceError>(err));
          }
        },
        c.reply);
    RunOnce([&] { EXPECT_EQ(client_->IsNsBucket("bkt"), c.ns); }, c.reply);
  }
  // HeadBucket of the client gives only the error.
  RunOnce([&] { EXPECT_TRUE(client_->HeadBucket("bkt")); }, with(404, ""));

  // A failing client-level option: DoesBucketExist stops, IsNsBucket asks all the same (and its
  // request's own option step then refuses the option: nothing is sent either way).
  auto recs = RunOnce(
      [&] {
        auto [exists, err] = client_->DoesBucketExist("bkt", {Failing()});
        EXPECT_FALSE(exists);
        EXPECT_TRUE(strings::HasPrefix(Show(err), "error: Handle ruk client options failed: "));
        EXPECT_FALSE(client_->IsNsBucket("bkt", {Failing()}));
      },
      with(200, "namespace"));
  EXPECT_TRUE(recs.empty());

  // Nothing listens on a stopped emulator's port.
  std::string endpoint = emu_.Endpoint();
  // The endpoint was copied beforehand, and a fresh client is then built for it; building a client
  // therefore has to succeed with no server present.
  emu_.Stop();
  auto gone = NewFor(endpoint);
  auto [exists, err] = gone->DoesBucketExist("bkt");
  EXPECT_FALSE(exists);
  EXPECT_TRUE(errors::As<jex::JexClientError>(err)) << Show(err);
  // IsNsBucket returns a plain bool, so a failed connection cannot be told from an ordinary
  // bucket.
  EXPECT_FALSE(gone->IsNsBucket("bkt"));
}

TEST_F(ClientBucketTest, ShareLinkThroughTheClient) {
  std::string saved = api::ShareLinkEndpoint();
  // The share link endpoint is a setting outside the client, so it is pointed at the emulator for
  // this call only. The scheme is added here because Endpoint() comes without one.
  api::SetShareLinkEndpoint("http://" + emu_.Endpoint());
  std::string link;
  auto recs = RunOnce(
      [&] {
        auto [text, err] = client_->RukShareLinkGet("bkt", "d/", "", 60);
        EXPECT_FALSE(err) << err.Text();
        link = text;
      },
      Reply::Ok(R"({"shareUrl":"u","linkExpireTime":99})"));
  // Put back before the assertions below, so that a fatal one returning early cannot leave later
  // tests with the emulator's address.
  api::SetShareLinkEndpoint(saved);
  // The text is not the raw answer: shareCode was missing from the reply and appears here as an
  // empty string.
  EXPECT_EQ(link, R"({"shareUrl":"u","linkExpireTime":99,"shareCode":""})");
  ASSERT_EQ(recs.size(), 1u);
  // The bucket endpoint in the body is the client's own, without the scheme used for the share
  // link address. The arguments "d/", "" and 60 become prefix, shareCode and durationSeconds.
  EXPECT_EQ(recs[0].body, R"({"bucket":"bkt","endpoint":")" + emu_.Endpoint() +
                              R"(","prefix":"d/","shareCode":"","durationSeconds":60})");
}

}  // namespace
}  // namespace tarnwell::ruk
