// The client's deletions, ACL writes, restores, symlinks and tags against the object store
// emulator over loopback: the body or argument each variant builds, the checks the client makes
// itself (restore tier and days, the empty key list), and what the store then holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "jex/errors.h"
#include "services/ruk/api/extras_fixture.h"
#include "services/ruk/client.h"

namespace tarnwell::ruk {
namespace {

// Puts a client in front of the store that the base fixture runs. The request helpers and the
// direct views of the store, store_ and extras_, come from that base.
class ClientObjectAttrsTest : public api::ExtrasTest {
 protected:
  // The base has to be set up first, because the client is built from the endpoint of its store.
  void SetUp() override {
    ExtrasTest::SetUp();
    auto config = NewRukClientConfig("AK", "SK", store_.Endpoint());
    config.retryPolicy = std::make_shared<api::RukRetryPolicy>(3, 8, 1);
    auto [c, err] = NewClientWithConfig(config);
    ASSERT_FALSE(err) << err.Text();
    client_ = c;
  }

  std::shared_ptr<Client> client_;
};

// Each row deletes through one variant, then checks the last request and, separately, that the
// named objects have left the store.
TEST_F(ClientObjectAttrsTest, DeletionVariantsSendTheirKeyList) {
  using Call = std::function<Error(Client&)>;
  // A multiple deletion can succeed as a call and still list refused keys in its result, so those
  // are turned into an error here. The call's own error is tested first because the result pointer
  // may be null when it is set.
  auto many = [](Result<std::shared_ptr<api::DeleteMultipleObjectsResult>> r) {
    if (!r.err && !r.value->Errors.empty()) return errors::New("not every object went");
    return r.err;
  };
  struct Case {
    const char* what;
    Call call;
    std::vector<std::string> gone;
    std::string query;
    std::string body;
  };
  // Serves as input and as expected body: the stream and string variants must pass it on
  // unchanged, and the struct variant must serialize to exactly the same text.
  const std::string ab = R"({"objects":[{"key":"a"},{"key":"b"}]})";
  const Case cases[] = {
      {"DeleteObject", [](Client& c) { return c.DeleteObject("bkt", "a"); }, {"a"}, "", ""},
      {"DeleteObjectVersion",
       [](Client& c) { return c.DeleteObjectVersion("bkt", "a", "v2"); },
       {"a"},
       "versionId=v2",
       ""},
      {"DeleteMultipleObjects",
       [&](Client& c) { return many(c.DeleteMultipleObjects("bkt", Text(ab))); },
       {"a", "b"},
       "delete",
       ab},
      {"DeleteMultipleObjectsFromString",
       [&](Client& c) { return many(c.DeleteMultipleObjectsFromString("bkt", ab)); },
       {"a", "b"},
       "delete",
       ab},
      {"DeleteMultipleObjectsFromStruct",
       [&](Client& c) {
         // The nested braces are the arguments object, its object list, and one entry per key.
         return many(c.DeleteMultipleObjectsFromStruct("bkt", {{{"a"}, {"b"}}}));
       },
       {"a", "b"},
       "delete",
       ab},
      {"DeleteMultipleObjectsFromKeyList, in the list's order",
       [&](Client& c) {
         // Given as b, a, c so that a sorted body would be noticed; the expected JSON keeps this
         // order.
         return many(c.DeleteMultipleObjectsFromKeyList("bkt", {"b", "a", "c"}));
       },
       {"a", "b", "c"},
       "delete",
       R"({"objects":[{"key":"b"},{"key":"a"},{"key":"c"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded again for every row, since the row before has deleted some or all of these keys.
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(store_.Seed("bkt", k, k));
    Error err = c.call(*client_);
    // Fatal, because after a failed call the last recorded request may belong to something else.
    ASSERT_FALSE(err) << err.Text();
    auto rec = Last();
    EXPECT_EQ(rec.raw_query, c.query);
    EXPECT_EQ(rec.body, c.body);
    // The digest header must be present exactly when there is a body: DeleteObject sends neither,
    // the list variants send both.
    EXPECT_EQ(rec.Header("Content-Md5").empty(), c.body.empty());
    for (const auto& k : c.gone) EXPECT_FALSE(store_.Object("bkt", k)) << k;
  }

  // A refused object comes back in the result; an empty list is refused before sending.
  ASSERT_TRUE(store_.Seed("bkt", "kept", "x"));
  // The call as a whole still succeeds and only "kept" is listed as an error. "a" was removed by
  // the last table row and not seeded again, so one error also shows that deleting an absent key
  // is not reported as a failure.
  extras_.RefuseDeletion("bkt", "kept", "AccessDenied", "kept is protected");
  auto [r, err] = client_->DeleteMultipleObjectsFromKeyList("bkt", {"kept", "a"});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].Key, "kept");
  // Taken after the last call that sends. It stays valid for the UTF-8 check further down because
  // the empty list in between sends nothing.
  size_t before = Sent();
  auto [none, nerr] = client_->DeleteMultipleObjectsFromKeyList("bkt", {});
  ExpectRefused(nerr, "the key list to be deleted is empty", before);
  EXPECT_FALSE(none);

  // A key that is not UTF-8 would go out with U+FFFD in place of its bad byte, naming another
  // object: refused, and neither object is touched.
  const std::string latin1 = "caf\xe9", replaced = "caf\xef\xbf\xbd";
  ASSERT_TRUE(store_.Seed("bkt", latin1, "x"));
  ASSERT_TRUE(store_.Seed("bkt", replaced, "y"));
  auto [odd, oerr] = client_->DeleteMultipleObjectsFromKeyList("bkt", {"a", latin1});
  // One bad key refuses the whole list, including the valid "a" before it. The message shows the
  // byte as the escape \xe9, not raw.
  ExpectRefused(oerr, R"(json: the key "caf\xe9" is not valid UTF-8)", before);
  EXPECT_FALSE(odd);
  EXPECT_TRUE(store_.Object("bkt", latin1));
  EXPECT_TRUE(store_.Object("bkt", replaced));
}

// An ACL can travel as a body, a canned header or a grant header. Each row uses one of them and is
// judged by the headers sent and by the grantee the store holds afterwards.
TEST_F(ClientObjectAttrsTest, AclWriteVariantsPassOneMethodEach) {
  api::GrantType g;
  g.Grantee = {{"u9"}};
  g.Permission = {"WRITE"};
  // Built by the library's own function, so the stream, file and string rows carry the same grant
  // to u9 that the struct row serializes itself.
  const std::string body = api::PutObjectAclBody({{g}});
  const std::string file = ::testing::TempDir() + "/ruk_acl_" + std::to_string(getpid());
  {
    // The file must be complete and closed before the PutObjectAclFromFile row reads it, hence the
    // explicit close inside this block.
    auto [f, ferr] = io::File::Create(file);
    ASSERT_FALSE(ferr) << ferr.Text();
    (void)f->Write(body.data(), body.size());
    (void)f->Close();
  }
  // Never created. The expected error is obtained by opening the same path in the table, so the
  // test does not spell out the system's wording.
  const std::string missing = file + ".missing";
  using Call = std::function<Error(Client&)>;
  struct Case {
    const char* what;
    Call call;
    std::map<std::string, std::string> sent;
    std::string grantee;  // the first grantee the store then holds
    std::string error;    // refused before sending
  };
  // The grantee follows from the input: "public-read" gives "*", the grant rows give their first
  // id, and the rows with a body give u9. A grant with no ids amounts to setting no ACL at all and
  // gets the error about using one method at a time.
  const Case cases[] = {
      {"PutObjectAcl",
       [&](Client& c) { return c.PutObjectAcl("bkt", "k", Text(body)); },
       {},
       "u9",
       ""},
      {"PutObjectAclFromCanned",
       [](Client& c) { return c.PutObjectAclFromCanned("bkt", "k", "public-read"); },
       {{"x-jex-acl", "public-read"}},
       "*",
       ""},
      {"PutObjectAclGrantRead",
       [](Client& c) {
         // Ids are quoted one by one and joined by commas without a space, giving id="u1",id="u2";
         // the store then lists u1 first.
         return c.PutObjectAclGrantRead("bkt", "k", {"u1", "u2"});
       },
       {{"x-jex-grant-read", "id=\"u1\",id=\"u2\""}},
       "u1",
       ""},
      {"PutObjectAclGrantFullControl",
       [](Client& c) { return c.PutObjectAclGrantFullControl("bkt", "k", {"u3"}); },
       {{"x-jex-grant-full-control", "id=\"u3\""}},
       "u3",
       ""},
      {"PutObjectAclFromFile",
       [&](Client& c) { return c.PutObjectAclFromFile("bkt", "k", file); },
       {},
       "u9",
       ""},
      {"PutObjectAclFromString",
       [&](Client& c) { return c.PutObjectAclFromString("bkt", "k", body); },
       {},
       "u9",
       ""},
      {"PutObjectAclFromStruct",
       [&](Client& c) { return c.PutObjectAclFromStruct("bkt", "k", {{g}}); },
       {},
       "u9",
       ""},
      {"PutObjectAclGrantRead without ids",
       [](Client& c) { return c.PutObjectAclGrantRead("bkt", "k", {}); },
       {},
       "",
       "RUK only support one acl setting method at the same time"},
      {"PutObjectAclFromFile of a missing file",
       [&](Client& c) { return c.PutObjectAclFromFile("bkt", "k", missing); },
       {},
       "",
       io::File::Open(missing).err.Text()},
  };
  ASSERT_TRUE(store_.Seed("bkt", "k", "x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each row, since the accepted rows raise the count and the refused ones are
    // measured against it.
    size_t before = Sent();
    ExpectAclWrite(c.call(*client_), before, c.error, c.sent, c.grantee);
  }
  // Depends on the loop having left an ACL on "k". Once it is deleted, reading it is an error
  // rather than an empty ACL.
  ASSERT_FALSE(client_->DeleteObjectAcl("bkt", "k"));
  EXPECT_TRUE(client_->GetObjectAcl("bkt", "k").err);
  ::unlink(file.c_str());
}

TEST_F(ClientObjectAttrsTest, RestoreChecksTierThenDaysBeforeSending) {
  // The object is stored as ARCHIVE so that the accepted restore at the end has something to act
  // on; the refused calls never reach it.
  emulators::ObjectStoreEmulator::ObjectInfo archived;
  archived.storage_class = "ARCHIVE";
  ASSERT_TRUE(store_.Put("bkt", "old", "cold bytes", archived));
  // Rows with a valid tier isolate the days check, where 0 and negative values fail. "standard"
  // with 3 days shows that the tier is case-sensitive.
  struct Case {
    int days;
    std::string tier;
    std::string error;
  } cases[] = {
      {0, "Standard", "invalid restore days"},
      {-2, "LowCost", "invalid restore days"},
      {3, "standard", "invalid restore tier"},
      {0, "", "invalid restore tier"},  // the tier is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier + "/" + std::to_string(c.days));
    size_t before = Sent();
    Error err = client_->RestoreObject("bkt", "old", c.days, c.tier);
    ExpectRefused(err, c.error, before);
    EXPECT_FALSE(errors::As<jex::JexClientError>(err));  // plain errors
  }
  // One day is the smallest count above the refused 0. Days and tier travel as headers, while the
  // query is the bare word restore.
  ASSERT_FALSE(client_->RestoreObject("bkt", "old", 1, "Expedited"));
  ExpectHeaders(Last(), {{"x-jex-restore-days", "1"}, {"x-jex-restore-tier", "Expedited"}});
  EXPECT_EQ(Last().raw_query, "restore");
}

TEST_F(ClientObjectAttrsTest, SymlinksAndTagsThroughTheClient) {
  ASSERT_TRUE(store_.Seed("bkt", "target.txt", "x"));
  // The target comes before the link name in the arguments. The request goes to the link's path
  // and names the target in a header.
  ASSERT_FALSE(client_->PutSymlink("bkt", "target.txt", "link", nullptr));
  ExpectHeaders(Last(), {{"x-jex-symlink-target", "target.txt"}});
  EXPECT_EQ(Last().raw_path, "/bkt/link");
  auto [target, terr] = client_->GetSymlink("bkt", "link");
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(target, "target.txt");

  // Neither the bucket "other" nor the key t2 is created in this test, so a link is accepted
  // without its target existing.
  api::PutSymlinkArgs elsewhere;
  elsewhere.SymlinkBucket = "other";
  elsewhere.ForbidOverwrite = "true";
  ASSERT_FALSE(client_->PutSymlink("bkt", "t2", "link2", &elsewhere));
  auto [far, ferr] = client_->GetSymlink("bkt", "link2");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(far, "ruk://other/t2");
  // Same arguments as before, but link2 now exists, so ForbidOverwrite makes this call fail where
  // the first one passed.
  EXPECT_TRUE(client_->PutSymlink("bkt", "t3", "link2", &elsewhere));  // no overwrite

  api::PutObjectTagArgs tags{{{{{"team", "tarn"}, {"env", "test"}}}}};
  ASSERT_FALSE(client_->PutObjectTag("bkt", "target.txt", tags));
  auto [got, gerr] = client_->GetObjectTag("bkt", "target.txt");
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(got, (api::TagTable{{"team", "tarn"}, {"env", "test"}}));
  ASSERT_FALSE(client_->DeleteObjectTag("bkt", "target.txt"));
  // Asked of the emulator directly, so the check does not depend on how the client reports an
  // object without tags.
  EXPECT_TRUE(extras_.Tags("bkt", "target.txt").empty());
}

}  // namespace
}  // namespace tarnwell::ruk
