// The file-metas request as both its users send it, and its reply as each reads it.
#include "services/vorda/file_metas.h"

#include <gtest/gtest.h>

#include "http/secrets.h"

namespace tarnwell::vorda {
namespace {

TEST(VordaFileMetas, RequestKeysInByteOrderWithThePathAsAJsonString) {
  // The values hold characters that need care in JSON or in a query: a space, quotes, slashes,
  // "+", "=" and a character of three UTF-8 bytes.
  FileMetasQuery q{"https://pan.example:8443", "app 1", "tok/+=", "/dir/a b/\xe4\xb8\xad\"q\".txt"};
  // The value is a JSON list with the path as its only item. Quotes get a backslash while slashes
  // and UTF-8 bytes stay as they are; the query encoding comes on top, turning the space into "+"
  // and the escaped quote into %5C%22.
  EXPECT_EQ(PathsValue(q.Path), "[\"/dir/a b/\xe4\xb8\xad\\\"q\\\".txt\"]");
  // The file-metadata read of a written file.
  EXPECT_EQ(FileMetasURL(q),
            "https://pan.example:8443/vorda/1.0/file/metas?appid=app+1"
            "&paths=%5B%22%2Fdir%2Fa+b%2F%E4%B8%AD%5C%22q%5C%22.txt%22%5D&spacetoken=tok%2F%2B%3D");
  // The download-link lookup asks for links too.
  q.DlinkExpireMin = 10080;
  // A set expiry adds two keys, which sort between appid and paths; dlink comes before
  // dlink_expire_min because it is a prefix of it.
  EXPECT_EQ(FileMetasURL(q),
            "https://pan.example:8443/vorda/1.0/file/metas?appid=app+1&dlink=1"
            "&dlink_expire_min=10080&paths=%5B%22%2Fdir%2Fa+b%2F%E4%B8%AD%5C%22q%5C%22.txt%22%5D"
            "&spacetoken=tok%2F%2B%3D");
  // Bytes that are no UTF-8 cannot be a JSON string as they are.
  EXPECT_EQ(PathsValue("/a\xff"), "[\"/a\xef\xbf\xbd\"]");

  auto [req, err] = NewFileMetasRequest(q);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(req->Method, "GET");
  // Href gives the full address with the token, as sending needs it; String is the form that masks
  // it.
  EXPECT_EQ(req->URL.Href(), FileMetasURL(q));
  // Every text form of the request hides the space token.
  EXPECT_EQ(http::MaskUrl(FileMetasURL(q)).find("tok%2F"), std::string::npos);
  EXPECT_EQ(req->URL.String().find("tok%2F"), std::string::npos);

  // An endpoint that does not parse comes back as an error from building the request, before
  // anything is sent.
  q.Endpoint = "not a url";
  EXPECT_TRUE(NewFileMetasRequest(q).err);
}

TEST(VordaFileMetas, RepliesAsEachReaderTakesThem) {
  // Holds an unknown key, "x", and a second entry whose path is null; neither may make the reply
  // fail.
  const std::string full =
      R"({"errno":0,"request_id":123456789012,"x":[1],"info":[{"fsid":7,"path":"/d/a b","size":)"
      R"(53635551592448,"isdir":0,"mtime":1700000000,"ctime":1600000000,"md5":"0cc175b9c0f1b6a8)"
      R"(31c399e269772661","dlink":"https://d.example/f?sign=S"},{"path":null}]})";
  auto [r, err] = DecodeFileMetasResponse(full, MetasKeys::kFileMeta);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Errno, 0);
  // This number and the size below exceed 32 bits, so a narrower integer on the way would change
  // them.
  EXPECT_EQ(r.RequestID, 123456789012);
  ASSERT_EQ(r.Info.size(), 2u);
  const vordaFileMeta& m = r.Info[0];
  EXPECT_EQ(m.FsID, 7);
  EXPECT_EQ(m.Path, "/d/a b");
  EXPECT_EQ(m.Size, 53635551592448);
  EXPECT_EQ(m.MTime, 1700000000);
  EXPECT_EQ(m.CTime, 1600000000);
  EXPECT_EQ(m.MD5, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(m.Dlink, "");  // the metadata read does not take links
  // A null text reads as the empty string, and the entry still counts.
  EXPECT_EQ(r.Info[1].Path, "");
  // The same reply read with the other key set: keys outside the set keep their defaults.
  auto [links, lerr] = DecodeFileMetasResponse(full, MetasKeys::kDownloadLinks);
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(links.Info.size(), 2u);
  EXPECT_EQ(links.Info[0].Dlink, "https://d.example/f?sign=S");
  EXPECT_EQ(links.Info[0].Size, 0);  // the lookup takes links only
  EXPECT_EQ(links.RequestID, 0);

  struct Case {
    const char* body;
    const char* meta;   // the metadata read's error, "" when it reads the reply
    const char* links;  // the download-link lookup's
    int64_t err_no;
    size_t entries;
  };
  // A key of the wrong type fails only the reader that takes it: "request_id":"r1" stops the
  // metadata read but not the link lookup, and a numeric dlink does the reverse. An errno such as
  // -9 is no decoding error; it is handed on in Errno for the caller to judge. Missing and null
  // keys read as 0 or an empty list.
  const Case cases[] = {
      {R"({"errno":-9,"request_id":1})", "", "", -9, 0},
      {R"({"errno":0,"info":[]})", "", "", 0, 0},
      {R"({})", "", "", 0, 0},
      {R"({"errno":null,"info":null})", "", "", 0, 0},
      {R"(<html>502</html>)", "the reply is not a JSON object", "the reply is not a JSON object", 0,
       0},
      {R"([{"errno":0}])", "the reply is not a JSON object", "the reply is not a JSON object", 0,
       0},
      {R"({"errno":"0"})", "json: \"errno\" is not an integer", "json: \"errno\" is not an integer",
       0, 0},
      {R"({"errno":0.5})", "json: \"errno\" is not an integer", "json: \"errno\" is not an integer",
       0, 0},
      {R"({"errno":0,"request_id":"r1"})", "json: \"request_id\" is not an integer", "", 0, 0},
      {R"({"errno":0,"info":{}})", "json: \"info\" is not a list", "json: \"info\" is not a list",
       0, 0},
      {R"({"errno":0,"info":[1]})", "json: an \"info\" item is not an object",
       "json: an \"info\" item is not an object", 0, 0},
      {R"({"errno":0,"info":[{"size":"10","dlink":"l"}]})", "json: \"size\" is not an integer", "",
       0, 1},
      {R"({"errno":0,"info":[{"md5":5}]})", "json: \"md5\" is not a text", "", 0, 1},
      {R"({"errno":0,"info":[{"dlink":5,"size":1}]})", "", "json: \"dlink\" is not a text", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (auto [keys, want] :
         {std::pair{MetasKeys::kFileMeta, c.meta}, std::pair{MetasKeys::kDownloadLinks, c.links}}) {
      auto [got, derr] = DecodeFileMetasResponse(c.body, keys);
      // A non-empty text means that this reader must fail with exactly that error; the decoded
      // value is then not looked at.
      if (*want) {
        EXPECT_EQ(derr.Text(), want);
        continue;
      }
      ASSERT_FALSE(derr) << derr.Text();
      EXPECT_EQ(got.Errno, c.err_no);
      EXPECT_EQ(got.Info.size(), c.entries);
    }
  }
}

}  // namespace
}  // namespace tarnwell::vorda
