// The upload calls' requests as the platform expects them, the part form around a part's bytes,
// the strict decoding of their replies, the upload-host check and the body text of errors.
#include "services/vorda/upload.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::vorda {
namespace {

// Keys are compared as bytes, so "B" (0x42) comes before "a" (0x61) although the pairs are given
// as b, a, B. A space becomes "+", which is why a plus sign in a value has to become %2B: "1+1=2&"
// turns into 1%2B1%3D2%26.
TEST(VordaUpload, RequestsHaveTheirKeysInByteOrderAndValuesFormEscaped) {
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "1+1=2&"}, {"B", "/"}}), "B=%2F&a=1%2B1%3D2%26&b=x+y");
  EXPECT_EQ(LocateQuery("250528"), "app_id=250528&method=locateupload&upload_version=2.0");
  EXPECT_EQ(AccountQuery("app 1", "t/k+n"), "appid=app+1&spacetoken=t%2Fk%2Bn");
  // ["placeholder","placeholder","placeholder"] before escaping.
  EXPECT_EQ(PrecreateForm("/d/a b\xc3\xbc", 12, 3),
            "autoinit=1&block_list=%5B%22placeholder%22%2C%22placeholder%22%2C%22placeholder%22%5D"
            "&isdir=0&path=%2Fd%2Fa+b%C3%BC&size=12");
  // With no parts the list is still sent, as an escaped "[]", and the size as 0; neither key is
  // left out.
  EXPECT_EQ(PrecreateForm("/e", 0, 0), "autoinit=1&block_list=%5B%5D&isdir=0&path=%2Fe&size=0");
  EXPECT_EQ(UploadQuery("app", "tok", "/p q", 7, "N1-x"),
            "appid=app&method=upload&partseq=7&path=%2Fp+q&product_type=vorda&spacetoken=tok"
            "&type=tmpfile&uploadid=N1-x");
  // The digests stand in the list in the order given, which is the order of the parts.
  EXPECT_EQ(CreateForm("/p", 5, "N1-x", {"aa", "bb"}),
            "block_list=%5B%22aa%22%2C%22bb%22%5D&isdir=0&path=%2Fp&rtype=2&size=5&uploadid=N1-x");
  // A digest of odd characters stays one JSON string.
  EXPECT_EQ(JSONStringArray({"a\"b", "c\\"}), "[\"a\\\"b\",\"c\\\\\"]");
}

TEST(VordaUpload, ThePartFormIsOneFilePartAroundTheBytes) {
  PartForm a = NewPartForm(), b = NewPartForm();
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind with position 0 can match only at the start, so 0 means that the type begins with
  // prefix. It is an ASSERT because the substr below throws when the text is shorter than prefix.
  ASSERT_EQ(a.ContentType.rfind(prefix, 0), 0u);
  const std::string boundary = a.ContentType.substr(prefix.size());
  // The boundary must not occur within the part's bytes, and its length makes a chance match
  // unlikely.
  EXPECT_GE(boundary.size(), 32u);
  EXPECT_NE(a.ContentType, b.ContentType);  // fresh each time
  // The head ends with the blank line that closes the part's headers, so the bytes follow it
  // directly.
  EXPECT_EQ(a.Head, "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n");
  // The first CRLF belongs to the delimiter and not to the part's bytes, so nothing is added to
  // what is uploaded.
  EXPECT_EQ(a.Tail, "\r\n--" + boundary + "--\r\n");
}

TEST(VordaUpload, RepliesAreDecodedByTheirTypes) {
  auto pre = DecodePrecreateResponse(
      R"({"errno":0,"request_id":9007199254740993,"uploadid":"N1-a","return_type":1,)"
      R"("block_list":[0,null,2],"extra":{"x":[1]}})");
  ASSERT_FALSE(pre.err) << pre.err.Text();
  // This is 2^53 + 1, which a double cannot hold: a decoder that went through one would give
  // 9007199254740992.
  EXPECT_EQ(pre.value.request_id, 9007199254740993);
  EXPECT_EQ(pre.value.uploadid, "N1-a");
  // A null item counts as 0 and keeps its place, so the 2 stays at index 2.
  EXPECT_EQ(pre.value.block_list, (std::vector<int64_t>{0, 0, 2}));
  auto located = DecodeLocateUploadResponse(
      R"({"servers":[{"server":"https://a"},null,{}],"error_code":5,"error_msg":null})");
  ASSERT_FALSE(located.err) << located.err.Text();
  // The null and the empty object each give an entry with an empty server, so the list keeps its
  // length of three.
  ASSERT_EQ(located.value.servers.size(), 3u);
  EXPECT_EQ(located.value.servers[0].server, "https://a");
  EXPECT_EQ(located.value.servers[2].server, "");
  // An error code sent by the platform is a decoded field and not a decoding error: err stays
  // unset and the caller has to look at both.
  EXPECT_EQ(located.value.error_code, 5);
  auto created = DecodeCreateResponse(
      R"({"errno":0,"fs_id":12,"path":"/p","size":5,"ctime":1,"mtime":2,"md5":"m","isdir":0})");
  ASSERT_FALSE(created.err);
  EXPECT_EQ(created.value.fs_id, 12);
  EXPECT_EQ(created.value.path, "/p");
  EXPECT_FALSE(DecodeUploadResponse("null").err);  // nothing: every field at zero

  // An empty error means that only the "json: " prefix is checked, because the rest of the text is
  // the parser's own.
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"errno":1.5})", "json: \"errno\" is not an integer"},
      {R"({"errno":9223372036854775808})", "json: \"errno\" is not an integer"},
      {R"({"errno":"0"})", "json: \"errno\" is not an integer"},
      {R"({"uploadid":5})", "json: \"uploadid\" is not a text"},
      {R"({"block_list":"[]"})", "json: \"block_list\" is not a list"},
      {R"({"block_list":[1,"2"]})", "json: an item of \"block_list\" is not an integer"},
      {R"([1])", "json: the reply is not an object"},
      {R"({"errno":0} x)", ""},  // trailing bytes: the parser's own text
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodePrecreateResponse(c.body);
    ASSERT_TRUE(r.err);
    if (c.error.empty()) {
      EXPECT_EQ(r.err.Text().rfind("json: ", 0), 0u) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.error);
    }
  }
  EXPECT_EQ(DecodeLocateUploadResponse(R"({"servers":["https://a"]})").err.Text(),
            "json: an item of \"servers\" is not an object");
  // The message names the innermost key, "server", and not the list around it.
  EXPECT_EQ(DecodeLocateUploadResponse(R"({"servers":[{"server":1}]})").err.Text(),
            "json: \"server\" is not a text");
  EXPECT_EQ(DecodeUploadResponse(R"({"md5":"m","error_code":false})").err.Text(),
            "json: \"error_code\" is not an integer");
}

// Of two members of one key the later is read, a null one too; a reply may nest as deep as it
// likes where nothing is read.
TEST(VordaUpload, TheLaterOfTwoMembersWinsAndNestingIsNotLimited) {
  auto precreate =
      DecodePrecreateResponse(R"({"errno":3,"errno":null,"block_list":[1],"block_list":null,)"
                              R"("uploadid":"a","uploadid":"b"})");
  ASSERT_FALSE(precreate.err) << precreate.err.Text();
  // The null resets the field to 0; were it skipped, the 3 of the earlier member would remain.
  EXPECT_EQ(precreate.value.errno_, 0);
  EXPECT_TRUE(precreate.value.block_list.empty());
  EXPECT_EQ(precreate.value.uploadid, "b");
  auto located = DecodeLocateUploadResponse(R"({"servers":[{"server":"s","server":null}]})");
  ASSERT_FALSE(located.err) << located.err.Text();
  ASSERT_EQ(located.value.servers.size(), 1u);
  EXPECT_EQ(located.value.servers[0].server, "");

  // Deep enough that a parser which calls itself for each level would risk running out of stack.
  // The errno after the nested value shows that reading goes on correctly behind it.
  constexpr size_t kDepth = 100000;
  auto deep = DecodeCreateResponse("{\"x\":" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                                   ",\"errno\":-9}");
  ASSERT_FALSE(deep.err) << deep.err.Text();
  EXPECT_EQ(deep.value.errno_, -9);
}

TEST(VordaUpload, AnUploadHostIsAnHttpsOrigin) {
  // An empty origin means that the server is refused. One closing slash is dropped, while two
  // count as a path; the scheme must be in lower case; a port, once its colon is there, must be a
  // number from 1 to 65535.
  struct Case {
    const char* server;
    const char* origin;
  } cases[] = {
      {"https://up.example", "https://up.example"},
      {"https://up.example:8443/", "https://up.example:8443"},
      {"https://[::1]:9", "https://[::1]:9"},
      {"https://10.0.0.1", "https://10.0.0.1"},
      {"http://up.example", ""},
      {"HTTPS://up.example", ""},
      {"https://", ""},
      {"https://up.example/path", ""},
      {"https://up.example//", ""},
      {"https://up.example?x", ""},
      {"https://up.example#f", ""},
      {"https://user@up.example", ""},
      {"https://up.example:", ""},
      {"https://up.example:0", ""},
      {"https://up.example:65536", ""},
      {"https://up.example:8x", ""},
      {"https://up example", ""},
      {"https://[::1", ""},
      {"https://[]", ""},
      {" https://up.example", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPSOrigin(c.server), c.origin) << c.server;
}

TEST(VordaUpload, BodyTextHidesTheSecretAndIsCut) {
  EXPECT_EQ(BodyText("a tok b tok", "tok"), "a *** b ***");
  // The secret t/k is looked for in its escaped form t%2Fk as well, since an error body may repeat
  // the query.
  EXPECT_EQ(BodyText("q=t%2Fk&r=t/k", "t/k"), "q=***&r=***");  // as sent in a query, too
  EXPECT_EQ(BodyText("plain", ""), "plain");
  // Hidden before the cut, so no piece of it is left at the end.
  std::string body = std::string(1020, 'x') + "SECRET" + std::string(10, 'y');
  // 1020 bytes, three stars and one y make 1024. Cutting first would leave "SECR" at the end,
  // which no longer matches the secret and would be shown.
  EXPECT_EQ(BodyText(body, "SECRET"), std::string(1020, 'x') + "***y");
  EXPECT_EQ(BodyText(std::string(5000, 'z'), "s").size(), kBodyTextBytes);
}

}  // namespace
}  // namespace tarnwell::vorda
