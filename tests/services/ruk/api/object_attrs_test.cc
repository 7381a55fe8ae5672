// ACL writes, restores, symlinks, tags and deletions against the object store emulator over
// loopback: the headers and bodies sent, what the store did, and the refusals before sending.
#include "services/ruk/api/object_attrs.h"

#include <functional>

#include "extras_fixture.h"
#include "jex/errors.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::Reply;

using ObjectAttrsTest = ExtrasTest;

int StatusOf(const Error& err) {
  auto se = errors::As<jex::JexServiceError>(err);
  return se ? se->StatusCode : 0;
}

TEST_F(ObjectAttrsTest, DeleteOneWithAndWithoutVersion) {
  struct Case {
    const char* version;
    std::string query;
  } cases[] = {{"", ""}, {"v1", "versionId=v1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Seed("bkt", "k", "x"));
    ASSERT_FALSE(DeleteObject(*cli_, "bkt", "k", c.version, nullptr));
    EXPECT_EQ(Last().method, "DELETE");
    EXPECT_EQ(Last().raw_query, c.query);
    EXPECT_FALSE(store_.Object("bkt", "k"));
  }
  EXPECT_FALSE(DeleteObject(*cli_, "bkt", "never-there", "", nullptr));
}

TEST_F(ObjectAttrsTest, DeleteManyWithPartialFailureAndWithAnEmptyReply) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(store_.Seed("bkt", k, k));
  extras_.RefuseDeletion("bkt", "b", "AccessDenied", "b is protected");
  extras_.RefuseDeletion("bkt", "d", "InternalError", "d could not go");
  DeleteMultipleObjectsArgs list{{{"a"}, {"b"}, {"c"}, {"d"}}};
  EXPECT_EQ(DeleteMultipleObjectsBody(list),
            R"({"objects":[{"key":"a"},{"key":"b"},{"key":"c"},{"key":"d"}]})");
  auto [r1, e1] =
      DeleteMultipleObjects(*cli_, "bkt", Text(DeleteMultipleObjectsBody(list)), nullptr);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(Last().Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Last().raw_path, "/bkt");
  ASSERT_EQ(r1->Errors.size(), 2u);
  EXPECT_EQ(r1->Errors[0].Key, "b");
  EXPECT_EQ(r1->Errors[0].Code, "AccessDenied");
  EXPECT_EQ(r1->Errors[0].Message, "b is protected");
  EXPECT_EQ(r1->Errors[1].Key, "d");
  EXPECT_EQ(r1->Errors[1].Code, "InternalError");
  EXPECT_FALSE(store_.Object("bkt", "a"));
  EXPECT_TRUE(store_.Object("bkt", "b"));

  // Every object deleted: the service answers with an empty body of length 0.
  auto [r2, e2] = DeleteMultipleObjects(
      *cli_, "bkt", Text(DeleteMultipleObjectsBody({{{"c"}, {"zz"}}})), nullptr);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_TRUE(r2->Errors.empty());

  // A reply body that is not JSON is a decode failure.
  store_.Service().Script("/bkt", {Reply::Ok("not json")});
  auto [r3, e3] =
      DeleteMultipleObjects(*cli_, "bkt", Text(DeleteMultipleObjectsBody(list)), nullptr);
  EXPECT_TRUE(e3);
  EXPECT_FALSE(r3);
  size_t before = Sent();
  auto [r4, e4] = DeleteMultipleObjects(*cli_, "bkt", nullptr, nullptr);
  EXPECT_EQ(e4.Text(), "DeleteMultipleObjects body should not be emtpy");
  EXPECT_EQ(Sent(), before);
}

TEST_F(ObjectAttrsTest, AclWritesTable) {
  GrantType g;
  g.Grantee = {{"u9"}};
  g.Permission = {"WRITE"};
  const std::string body = PutObjectAclBody({{g}});
  struct Case {
    const char* what;
    std::string canned;
    bool withBody;
    std::vector<std::string> read, full;
    std::map<std::string, std::string> sent;
    std::string grantee;  // the first grantee the store then holds
    std::string error;
  };
  const Case cases[] = {
      {"canned", "public-read", false, {}, {}, {{"x-jex-acl", "public-read"}}, "*", ""},
      {"read grants",
       "",
       false,
       {"u1", "u2"},
       {},
       {{"x-jex-grant-read", "id=\"u1\",id=\"u2\""}, {"x-jex-acl", ""}},
       "u1",
       ""},
      {"full control",
       "",
       false,
       {},
       {"u3"},
       {{"x-jex-grant-full-control", "id=\"u3\""}},
       "u3",
       ""},
      {"body", "", true, {}, {}, {{"Content-Type", "application/json;charset=utf-8"}}, "u9", ""},
      {"canned and grants",
       "private",
       false,
       {"u1"},
       {},
       {},
       "",
       "RUK only support one acl setting method at the same time"},
      {"nothing",
       "",
       false,
       {},
       {},
       {},
       "",
       "RUK only support one acl setting method at the same time"},
      {"unknown canned ACL",
       "authenticated-read",
       false,
       {},
       {},
       {},
       "",
       "invalid canned acl value: authenticated-read"},
  };
  ASSERT_TRUE(store_.Seed("bkt", "k", "x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Sent();
    Error err = PutObjectAcl(*cli_, "bkt", "k", c.canned, c.withBody ? Text(body) : nullptr, c.read,
                             c.full, nullptr);
    ExpectAclWrite(err, before, c.error, c.sent, c.grantee);
  }
  ASSERT_FALSE(DeleteObjectAcl(*cli_, "bkt", "k", nullptr));
  auto [gone, gerr] = GetObjectAcl(*cli_, "bkt", "k", nullptr);
  auto se = errors::As<jex::JexServiceError>(gerr);
  ASSERT_TRUE(se) << gerr.Text();
  EXPECT_EQ(se->Code, "ObjectAclNotExists");
}

TEST_F(ObjectAttrsTest, RestoreAnArchivedObject) {
  emulators::ObjectStoreEmulator::ObjectInfo archived;
  archived.storage_class = "ARCHIVE";
  ASSERT_TRUE(store_.Put("bkt", "old", "cold bytes", archived));
  ASSERT_TRUE(store_.Seed("bkt", "new", "warm bytes"));
  ASSERT_FALSE(RestoreObject(*cli_, "bkt", "old", "Expedited", 1, nullptr));
  auto rec = Last();
  EXPECT_EQ(rec.raw_query, "restore");
  EXPECT_EQ(rec.Header("x-jex-restore-days"), "1");
  EXPECT_EQ(rec.Header("x-jex-restore-tier"), "Expedited");
  auto [meta, merr] = GetObjectMeta(*cli_, "bkt", "old", nullptr);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(meta->JexRestore, "ongoing-request=\"true\"");
  EXPECT_EQ(StatusOf(RestoreObject(*cli_, "bkt", "old", "Standard", 2, nullptr)), 409);
  EXPECT_EQ(StatusOf(RestoreObject(*cli_, "bkt", "new", "Standard", 2, nullptr)), 400);
}

TEST_F(ObjectAttrsTest, SymlinkArgumentsTable) {
  struct Case {
    const char* what;
    std::function<void(PutSymlinkArgs&)> set;
    std::map<std::string, std::string> sent;
    std::string error;
  };
  const Case cases[] = {
      {"no arguments", nullptr, {{"x-jex-symlink-target", "dir/target one"}}, ""},
      {"forbid overwrite",
       [](PutSymlinkArgs& a) { a.ForbidOverwrite = "true"; },
       {{"x-jex-forbid-overwrite", "true"}},
       ""},
      {"infrequent class, metadata, type, other bucket",
       [](PutSymlinkArgs& a) {
         a.StorageClass = "STANDARD_IA";
         a.UserMeta = {{"Owner", "me"}};
         a.ContentType = "text/plain";
         a.SymlinkBucket = "other-bkt";
       },
       {{"x-jex-storage-class", "STANDARD_IA"},
        {"x-jex-meta-owner", "me"},
        {"Content-Type", "text/plain"},
        {"x-jex-symlink-bucket", "other-bkt"}},
       ""},
      {"forbid overwrite word",
       [](PutSymlinkArgs& a) { a.ForbidOverwrite = "yes"; },
       {},
       "invalid forbid overwrite val,yes"},
      {"storage class",
       [](PutSymlinkArgs& a) { a.StorageClass = "HOT"; },
       {},
       "invalid storage class val,HOT"},
      {"archive",
       [](PutSymlinkArgs& a) { a.StorageClass = "ARCHIVE"; },
       {},
       "archive storage class not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.Remove("bkt", "link");
    PutSymlinkArgs args;
    if (c.set) c.set(args);
    size_t before = Sent();
    Error err =
        PutObjectSymlink(*cli_, "bkt", "dir/target one", "link", c.set ? &args : nullptr, nullptr);
    if (!c.error.empty()) {
      ExpectRefused(err, c.error, before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto rec = Last();
    EXPECT_EQ(rec.raw_path, "/bkt/link");
    EXPECT_EQ(rec.raw_query, "symlink");
    ExpectHeaders(rec, c.sent);
    auto [target, terr] = GetObjectSymlink(*cli_, "bkt", "link", nullptr);
    ASSERT_FALSE(terr) << terr.Text();
    EXPECT_EQ(target,
              args.SymlinkBucket.empty() ? "dir/target one" : "ruk://other-bkt/dir/target one");
  }
  ASSERT_FALSE(PutObjectSymlink(*cli_, "bkt", "t", "link", nullptr, nullptr));
  PutSymlinkArgs forbid;
  forbid.ForbidOverwrite = "true";
  EXPECT_EQ(StatusOf(PutObjectSymlink(*cli_, "bkt", "t", "link", &forbid, nullptr)), 409);

  // A target or a metadata value that would end the header line is never sent.
  PutSymlinkArgs meta;
  meta.UserMeta = {{"note", "a\r\nx-jex-acl: public-read"}};
  size_t before = Sent();
  EXPECT_TRUE(
      PutObjectSymlink(*cli_, "bkt", "t\r\nx-jex-acl: public-read", "l2", nullptr, nullptr));
  EXPECT_TRUE(PutObjectSymlink(*cli_, "bkt", std::string("t\0u", 3), "l2", nullptr, nullptr));
  EXPECT_TRUE(PutObjectSymlink(*cli_, "bkt", "t", "l2", &meta, nullptr));
  EXPECT_EQ(Sent(), before);
  EXPECT_FALSE(store_.Object("bkt", "l2"));
}

TEST_F(ObjectAttrsTest, TagsPutAsPairsAndReadAsATable) {
  ASSERT_TRUE(store_.Seed("bkt", "k", "x"));
  PutObjectTagArgs args{{{{{"team", "tarn"}, {"env", "test"}}}}};
  EXPECT_EQ(
      PutObjectTagBody(args),
      R"({"tagSet":[{"tagInfo":[{"key":"team","value":"tarn"},{"key":"env","value":"test"}]}]})");
  ASSERT_FALSE(PutObjectTag(*cli_, "bkt", "k", args, nullptr));
  EXPECT_EQ(Last().raw_query, "tagging");
  auto [tags, err] = GetObjectTag(*cli_, "bkt", "k", nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tags, (TagTable{{"team", "tarn"}, {"env", "test"}}));
  auto [meta, merr] = GetObjectMeta(*cli_, "bkt", "k", nullptr);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(meta->objectTagCount, 2);

  struct Case {
    const char* what;
    std::string reply;
    TagTable want;
  } cases[] = {
      {"empty reply body", "", {}},
      {"two tag sets: the first",
       R"({"tagSet":[{"tagInfo":{"a":"1"}},{"tagInfo":{"b":"2"}}]})",
       {{"a", "1"}}},
      {"no tag set", R"({"code":"","tagSet":[]})", {}},
      {"a value that is not text",
       R"({"tagSet":[{"tagInfo":{"n":5,"s":"x"}}]})",
       {{"n", "5"}, {"s", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.Service().Script("/bkt/k", {Reply::Ok(c.reply)});
    auto [got, gerr] = GetObjectTag(*cli_, "bkt", "k", nullptr);
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(got, c.want);
  }
  store_.Service().Script("/bkt/k", {Reply::Ok("{oops")});
  EXPECT_TRUE(GetObjectTag(*cli_, "bkt", "k", nullptr).err);

  ASSERT_FALSE(DeleteObjectTag(*cli_, "bkt", "k", nullptr));
  EXPECT_TRUE(extras_.Tags("bkt", "k").empty());
  PutObjectTagArgs tooLong{{{{{std::string(129, 'k'), "v"}}}}};
  EXPECT_EQ(StatusOf(PutObjectTag(*cli_, "bkt", "k", tooLong, nullptr)), 400);
}

}  // namespace
}  // namespace tarnwell::ruk::api
