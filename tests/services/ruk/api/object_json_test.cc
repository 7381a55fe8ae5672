// The JSON of the object requests: the replies as DecodeReply reads them and the grants as the
// ACL bodies (of an object and of a bucket) write and read them, case by case, with the texts of
// the errors callers see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "services/ruk/api/bucket_json.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/object_attrs.h"
#include "services/ruk/api/object_ops.h"

namespace tarnwell::ruk::api {
namespace {

// ---- every field of a record in one line

std::string show(const std::vector<std::string>& v) { return "[" + strings::Join(v, ",") + "]"; }

// Puts a whole grant on one line so that a test can compare all its fields as one text. Grantees
// are reduced to their ids, and every list goes through the bracketed overload, so an empty list
// shows as "[]" and the record gives no hint whether the key was missing, null or an empty list in
// the JSON.
std::string show(const GrantType& g) {
  std::vector<std::string> ids;
  for (const auto& e : g.Grantee) ids.push_back(e.Id);
  const AclCondType& c = g.Condition;
  const AclTimeCond& t = c.CurrentTime;
  // Referer and user agent each print two lists side by side, the StringLike one first: "*.a"
  // there and "b" in StringEquals give "referer=[*.a][b]". The four times keep fixed places
  // between commas, so only the first and third set to 1 and 3 give "time=1,,3,". The order and
  // spacing here are repeated in kEmptyGrant and in the expected texts of the tests, and they have
  // to change together.
  return strfmt::Sprintf(
      "grantee=%s permission=%s resource=%s notResource=%s ip=%s notIp=%s referer=%s%s "
      "secure=%t time=%s,%s,%s,%s agent=%s%s vpc=%s effect=%s",
      show(ids), show(g.Permission), show(g.Resource), show(g.NotResource), show(c.IpAddress),
      show(c.NotIpAddress), show(c.Referer.StringLike), show(c.Referer.StringEquals),
      c.SecureTransport, t.DateLessThan, t.DateLessThanEquals, t.DateGreaterThan,
      t.DateGreaterThanEquals, show(c.UserAgent.StringLike), show(c.UserAgent.StringEquals),
      show(c.VpcId), g.Effect);
}
// The braces mark where one grant ends, since a grant's own line already holds spaces and commas.
// A list of two empty grants therefore differs visibly from a list of none, which is "[]".
std::string show(const GetObjectAclResult& r) {
  std::vector<std::string> grants;
  for (const auto& g : r.AccessControlList) grants.push_back("{" + show(g) + "}");
  return show(grants);
}
// An empty result leaves just "callback=", which is what the cases with a null callback and with
// an empty later callback object expect.
std::string show(const PutObjectResult& r) { return "callback=" + r.Callback.Result; }
std::string show(const InitiateMultipartUploadResult& r) {
  return strfmt::Sprintf("bucket=%s key=%s uploadId=%s", r.Bucket, r.Key, r.UploadId);
}
std::string show(const CompleteMultipartUploadResult& r) {
  return strfmt::Sprintf("location=%s bucket=%s key=%s eTag=%s", r.Location, r.Bucket, r.Key,
                         r.ETag);
}
// Also used inside the lines of the part and upload lists, which is why their expected texts carry
// "owner=" in the middle. The slash stays when the name is empty: an owner with only the id "o"
// prints "owner=o/".
std::string show(const OwnerType& o) { return "owner=" + o.Id + "/" + o.DisplayName; }
// The two markers print as the request's own and then the next one, so 1 and -2 give
// "markers=1,-2".
std::string show(const ListPartsResult& r) {
  std::vector<std::string> parts;
  for (const auto& p : r.Parts) {
    // Empty texts keep their colons, so the position tells which field is missing: a part with
    // just the number 2 and size 0 prints "2:::0".
    parts.push_back(strfmt::Sprintf("%d:%s:%s:%d", p.PartNumber, p.LastModified, p.ETag, p.Size));
  }
  return strfmt::Sprintf(
      "bucket=%s key=%s uploadId=%s initiated=%s class=%s %s markers=%d,%d max=%d truncated=%t "
      "parts=%s",
      r.Bucket, r.Key, r.UploadId, r.Initiated, r.StorageClass, show(r.Owner), r.PartNumberMarker,
      r.NextPartNumberMarker, r.MaxParts, r.IsTruncated, show(parts));
}
// Common prefixes are flattened to their texts. Each upload ends with its owner's line, so an
// upload read from {} prints four colons and then the empty owner: "::::owner=/".
std::string show(const ListMultipartUploadsResult& r) {
  std::vector<std::string> prefixes, uploads;
  for (const auto& p : r.CommonPrefixes) prefixes.push_back(p.Prefix);
  for (const auto& u : r.Uploads) {
    uploads.push_back(strfmt::Sprintf("%s:%s:%s:%s:%s", u.Key, u.UploadId, u.Initiated,
                                      u.StorageClass, show(u.Owner)));
  }
  return strfmt::Sprintf(
      "bucket=%s delimiter=%s prefix=%s keyMarker=%s next=%s truncated=%t max=%d prefixes=%s "
      "uploads=%s",
      r.Bucket, r.Delimiter, r.Prefix, r.KeyMarker, r.NextKeyMarker, r.IsTruncated, r.MaxUploads,
      show(prefixes), show(uploads));
}
std::string show(const CopyObjectResult& r) {
  return strfmt::Sprintf("lastModified=%s eTag=%s version=%s code=%s message=%s request=%s",
                         r.LastModified, r.ETag, r.VersionId, r.Code, r.Message, r.RequestId);
}
// Prints each failed key with its code and message, and empty ones keep their colons: an item with
// only the key "b" shows as "b::".
std::string show(const DeleteMultipleObjectsResult& r) {
  std::vector<std::string> errs;
  for (const auto& e : r.Errors) errs.push_back(e.Key + ":" + e.Code + ":" + e.Message);
  return "errors=" + show(errs);
}
// Builds a list of lists, one inner list for each tag set, so a set without tags still shows as
// "[]". Tags appear in the order in which TagInfo iterates, and the expected texts depend on that
// order. The printed value has no mark of its JSON type: the text "2" and the number 2 would look
// alike.
std::string show(const GetObjectTagResult& r) {
  std::vector<std::string> sets;
  for (const auto& set : r.TagSets) {
    std::vector<std::string> tags;
    for (const auto& [k, v] : set.TagInfo) tags.push_back(k + "=" + v);
    sets.push_back(show(tags));
  }
  return strfmt::Sprintf("code=%s message=%s sets=%s", r.Code, r.Message, show(sets));
}
std::string show(const FetchObjectResult& r) {
  return strfmt::Sprintf("code=%s message=%s request=%s job=%s", r.Code, r.Message, r.RequestId,
                         r.JobId);
}

// The record read from text, or what failed: "EOF", "not JSON" (in the parser's own words,
// which no caller looks at) or the error text.
template <class T>
std::string read(std::string_view text) {
  // Starts from a fresh record for each text, so nothing carries over between cases. The show call
  // below needs its overload declared above this template: ordinary lookup of the name happens
  // here, and argument-dependent lookup does not search the unnamed namespace on behalf of types
  // outside it. Put the show of a new reply type before this point.
  T r;
  Error err = DecodeReply(text, &r);
  // An Error converts to true when something failed, so the record is printed only after success.
  // On failure whatever was filled in so far is dropped and the test sees the error alone.
  if (!err) return show(r);
  if (errors::Is(err, io::EOF_)) return "EOF";
  // Only errors with this prefix are compared word for word. Any other failure becomes "not JSON",
  // so the tests do not depend on the parser's messages, but they also cannot tell one such
  // failure from another.
  if (!strings::HasPrefix(err.Text(), "json: cannot unmarshal")) return "not JSON";
  return err.Text();
}

// Builds the exact text expected for a value of the wrong type. The key is in the decoder's
// spelling, not the reply's: a bad "EFFECT" member is reported as "effect". For the top value it
// is the record's type name, and for an element of a grant list it is "grant". The text must keep
// the prefix that read looks for, or these errors would turn into "not JSON".
std::string wrong(const char* key) {
  return strfmt::Sprintf("json: cannot unmarshal %s: wrong type", key);
}

// One row of a table. The got text is computed while the table is being built, so every read in a
// table has already run before the first comparison is made.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows be checked after a mismatch. All
// failures are reported from this one line, so the name streamed into the message is what
// identifies the row; keep names distinct within a table.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// What show prints for a default GrantType. It must match the format string there character for
// character, including the three commas left by four empty times.
const std::string kEmptyGrant =
    "grantee=[] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] secure=false "
    "time=,,, agent=[][] vpc=[] effect=";

// The accepted replies come first and the failing ones after. Many raw texts run over several
// lines; the line breaks are part of the JSON and harmless because they fall between tokens, where
// white space is allowed. Keep it so when rewrapping, since a raw line break inside a JSON string
// is not valid JSON.
TEST(ObjectJsonTest, AclRepliesAreReadByTheirFieldRules) {
  using R = GetObjectAclResult;
  // Keys match in any case and the last member of a key decides alone. A null there clears the
  // field, so effect "a" followed by null ends empty, and a later condition replaces the earlier
  // one whole instead of merging. Syntax is judged before types, so a broken text is "not JSON"
  // even after a wrong type. Among wrong types the first in field order is reported, not in text
  // order: {"effect":1,"grantee":1} names grantee. Grants are taken in list order, and a null
  // grant, grantee or list text is an error although a null list is not.
  expectAll({
      {"every member", read<R>(R"({"accessControlList":[{"grantee":[{"id":"u1"},{"ID":"u2"}],
          "permission":["READ","WRITE"],"resource":["b/*"],"notResource":["b/x"],
          "condition":{"ipAddress":["10.0.0.0/8"],"notIpAddress":["10.1.0.0/16"],
            "referer":{"stringLike":["*.a"],"stringEquals":["b"]},"secureTransport":true,
            "currentTime":{"dateLessThan":"1","dateLessThanEquals":"2","dateGreaterThan":"3",
              "dateGreaterThanEquals":"4"},
            "userAgent":{"stringLike":["ua*"],"stringEquals":["ua"]},"vpcId":["v1"]},
          "effect":"Allow"}]})"),
       "[{grantee=[u1,u2] permission=[READ,WRITE] resource=[b/*] notResource=[b/x] "
       "ip=[10.0.0.0/8] notIp=[10.1.0.0/16] referer=[*.a][b] secure=true time=1,2,3,4 "
       "agent=[ua*][ua] vpc=[v1] effect=Allow}]"},
      {"keys in any case, unknown ones skipped",
       read<R>(R"({"AccessControlList":[{"GRANTEE":[{"Id":"u"}],"Effect":"Deny",
          "Condition":{"SecureTransport":true,"x":[{"deep":[[[]]]}]}}],"other":{"a":[1,2]}})"),
       "[{grantee=[u] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=true time=,,, agent=[][] vpc=[] effect=Deny}]"},
      {"the last of several members of one key", read<R>(R"({"accessControlList":[{"effect":"a",
          "Effect":"b","permission":["x"],"PERMISSION":["y","z"]}]})"),
       "[{grantee=[] permission=[y,z] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=false time=,,, agent=[][] vpc=[] effect=b}]"},
      {"null members and a null last member", read<R>(R"({"accessControlList":[{"effect":"a",
          "Effect":null,"grantee":null,"condition":null,"permission":["x"],"permission":null}]})"),
       "[{" + kEmptyGrant + "}]"},
      {"the later of two conditions, whole", read<R>(R"({"accessControlList":[{"condition":
          {"secureTransport":true,"currentTime":{"dateLessThan":"1"}},
          "Condition":{"vpcId":[]}}]})"),
       "[{" + kEmptyGrant + "}]"},
      {"empty grant and empty lists", read<R>(R"({"accessControlList":[{},{"grantee":[]}]})"),
       "[{" + kEmptyGrant + "},{" + kEmptyGrant + "}]"},
      {"null list", read<R>(R"({"accessControlList":null})"), "[]"},
      {"null top", read<R>("null"), "[]"},
      {"first value only", read<R>(R"({"accessControlList":[{"effect":"a"}]} {"x":)"),
       "[{grantee=[] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=false time=,,, agent=[][] vpc=[] effect=a}]"},
      {"escapes", read<R>(R"({"accessControlList":[{"effect":"\u00e9\ud83d\ude00\/\"\n"}]})"),
       "[{grantee=[] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=false time=,,, agent=[][] vpc=[] effect=\xc3\xa9\xf0\x9f\x98\x80/\"\n}]"},
      {"a byte order mark first", read<R>("\xEF\xBB\xBF{\"accessControlList\":null}"), "[]"},
      {"only white space", read<R>(" \n\t"), "EOF"},
      {"not JSON", read<R>("{oops"), "not JSON"},
      {"not JSON after a good member", read<R>(R"({"accessControlList":null,)"), "not JSON"},
      {"not JSON wins over a wrong type", read<R>(R"({"accessControlList":5,"x":})"), "not JSON"},
      {"a lone surrogate", read<R>(R"({"x":"\ud800"})"), "not JSON"},
      {"bad UTF-8", read<R>("{\"x\":\"\xff\"}"), "not JSON"},
      {"top of the wrong kind", read<R>("[]"), wrong("GetObjectAclResult")},
      {"top text", read<R>(R"("acl")"), wrong("GetObjectAclResult")},
      {"list of the wrong kind", read<R>(R"({"accessControlList":{}})"),
       wrong("accessControlList")},
      {"grant of the wrong kind", read<R>(R"({"accessControlList":[{},"g"]})"), wrong("grant")},
      {"null grant", read<R>(R"({"accessControlList":[null]})"), wrong("grant")},
      {"grantee list of the wrong kind", read<R>(R"({"accessControlList":[{"grantee":{}}]})"),
       wrong("grantee")},
      {"grantee of the wrong kind", read<R>(R"({"accessControlList":[{"grantee":["u"]}]})"),
       wrong("grantee")},
      {"null grantee", read<R>(R"({"accessControlList":[{"grantee":[null]}]})"), wrong("grantee")},
      {"grantee id of the wrong kind",
       read<R>(R"({"accessControlList":[{"grantee":[{"id":1}]}]})"), wrong("id")},
      {"null text in a list", read<R>(R"({"accessControlList":[{"permission":["a",null]}]})"),
       wrong("permission")},
      {"number in a list", read<R>(R"({"accessControlList":[{"resource":[1]}]})"),
       wrong("resource")},
      {"condition of the wrong kind", read<R>(R"({"accessControlList":[{"condition":[]}]})"),
       wrong("condition")},
      {"referer of the wrong kind",
       read<R>(R"({"accessControlList":[{"condition":{"referer":"r"}}]})"), wrong("referer")},
      {"time of the wrong kind",
       read<R>(R"({"accessControlList":[{"condition":{"currentTime":1}}]})"), wrong("currentTime")},
      {"time text of the wrong kind",
       read<R>(R"({"accessControlList":[{"condition":{"currentTime":{"dateGreaterThan":1}}}]})"),
       wrong("dateGreaterThan")},
      {"flag of the wrong kind",
       read<R>(R"({"accessControlList":[{"condition":{"secureTransport":"true"}}]})"),
       wrong("secureTransport")},
      {"agent match of the wrong kind",
       read<R>(R"({"accessControlList":[{"condition":{"userAgent":{"stringEquals":"a"}}}]})"),
       wrong("stringEquals")},
      {"the first failing field in field order",
       read<R>(R"({"accessControlList":[{"effect":1,"grantee":1}]})"), wrong("grantee")},
      {"a later good member mends an earlier bad one",
       read<R>(R"({"accessControlList":[{"effect":1,"Effect":"ok"}]})"),
       "[{grantee=[] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=false time=,,, agent=[][] vpc=[] effect=ok}]"},
      {"a later bad member spoils an earlier good one",
       read<R>(R"({"accessControlList":[{"effect":"ok","EFFECT":[]}]})"), wrong("effect")},
      {"the first failing grant", read<R>(R"({"accessControlList":[{"effect":1},{"grantee":1}]})"),
       wrong("effect")},
  });
}

TEST(ObjectJsonTest, OtherRepliesAreReadByTheirFieldRules) {
  // Integer fields accept the full signed 64-bit range, and -0 reads as 0. A fraction or an
  // exponent is a wrong type even where the value is whole, as in 1.0 or 1e2, and so are a quoted
  // number and 18446744073709551616, which is 2 to the 64th. A bad element of parts, uploads,
  // errors or commonPrefixes is reported under the list's key, while a bad field inside an element
  // is reported under its own: {"parts":[{"size":"5"}]} names size. A later owner replaces the
  // earlier one whole, so the name "A" is gone.
  expectAll({
      {"put callback", read<PutObjectResult>(R"({"Callback":{"result":"ok"},"x":1})"),
       "callback=ok"},
      {"put callback null", read<PutObjectResult>(R"({"callback":null})"), "callback="},
      {"put callback, the later of two", read<PutObjectResult>(R"({"callback":{"result":"a"},
          "CALLBACK":{}})"),
       "callback="},
      {"put callback of the wrong kind", read<PutObjectResult>(R"({"callback":"ok"})"),
       wrong("callback")},
      {"put callback result of the wrong kind",
       read<PutObjectResult>(R"({"callback":{"result":false}})"), wrong("result")},
      {"put top of the wrong kind", read<PutObjectResult>("1"), wrong("PutObjectResult")},
      {"initiation", read<InitiateMultipartUploadResult>(
                         R"({"Bucket":"b","KEY":"k","uploadid":"u","bucket":"b2"})"),
       "bucket=b2 key=k uploadId=u"},
      {"initiation, top null", read<InitiateMultipartUploadResult>("null"),
       "bucket= key= uploadId="},
      {"initiation, wrong kind",
       read<InitiateMultipartUploadResult>(R"({"bucket":"b","uploadId":7})"), wrong("uploadId")},
      {"initiation, top of the wrong kind", read<InitiateMultipartUploadResult>("true"),
       wrong("InitiateMultipartUploadResult")},
      {"completion", read<CompleteMultipartUploadResult>(
                         R"({"location":"l","bucket":"b","key":"k","eTag":"e","code":"c"})"),
       "location=l bucket=b key=k eTag=e"},
      {"completion, wrong kind", read<CompleteMultipartUploadResult>(R"({"eTag":["e"]})"),
       wrong("eTag")},
      {"completion, top of the wrong kind", read<CompleteMultipartUploadResult>("[1]"),
       wrong("CompleteMultipartUploadResult")},
      {"part list", read<ListPartsResult>(R"({"bucket":"b","key":"k","uploadId":"u",
          "initiated":"i","storageClass":"s","owner":{"id":"o","displayName":"O"},
          "partNumberMarker":1,"nextPartNumberMarker":-2,"maxParts":9223372036854775807,
          "isTruncated":true,"parts":[{"partNumber":1,"lastModified":"t","eTag":"e","size":5},
          {"PartNumber":2,"Size":0}]})"),
       "bucket=b key=k uploadId=u initiated=i class=s owner=o/O markers=1,-2 "
       "max=9223372036854775807 truncated=true parts=[1:t:e:5,2:::0]"},
      {"part list, integers", read<ListPartsResult>(
                                  R"({"partNumberMarker":-0,"maxParts":-9223372036854775808})"),
       "bucket= key= uploadId= initiated= class= owner=/ markers=0,0 max=-9223372036854775808 "
       "truncated=false parts=[]"},
      {"part list, fraction", read<ListPartsResult>(R"({"maxParts":1.0})"), wrong("maxParts")},
      {"part list, exponent", read<ListPartsResult>(R"({"maxParts":1e2})"), wrong("maxParts")},
      {"part list, beyond 64 bits", read<ListPartsResult>(R"({"maxParts":18446744073709551616})"),
       wrong("maxParts")},
      {"part list, integer as text", read<ListPartsResult>(R"({"maxParts":"1"})"),
       wrong("maxParts")},
      {"part list, flag as number", read<ListPartsResult>(R"({"isTruncated":1})"),
       wrong("isTruncated")},
      {"part list, owner of the wrong kind", read<ListPartsResult>(R"({"owner":[]})"),
       wrong("owner")},
      {"part list, owner name of the wrong kind",
       read<ListPartsResult>(R"({"owner":{"displayName":1}})"), wrong("displayName")},
      {"part list, part of the wrong kind", read<ListPartsResult>(R"({"parts":[{},1]})"),
       wrong("parts")},
      {"part list, null part", read<ListPartsResult>(R"({"parts":[null]})"), wrong("parts")},
      {"part list, part size of the wrong kind",
       read<ListPartsResult>(R"({"parts":[{"size":"5"}]})"), wrong("size")},
      {"part list, parts of the wrong kind", read<ListPartsResult>(R"({"parts":{}})"),
       wrong("parts")},
      {"part list, first failing field", read<ListPartsResult>(R"({"parts":1,"bucket":1})"),
       wrong("bucket")},
      {"part list, the later of two owners, whole",
       read<ListPartsResult>(R"({"owner":{"id":"a","displayName":"A"},"Owner":{"id":"b"}})"),
       "bucket= key= uploadId= initiated= class= owner=b/ markers=0,0 max=0 truncated=false "
       "parts=[]"},
      {"upload list", read<ListMultipartUploadsResult>(R"({"bucket":"b","delimiter":"/",
          "prefix":"p","keyMarker":"k","nextKeyMarker":"n","isTruncated":true,"maxUploads":3,
          "commonPrefixes":[{"prefix":"p/a/"},{"Prefix":"p/b/"}],
          "uploads":[{"key":"k1","uploadId":"u1","initiated":"i","storageClass":"s",
            "owner":{"id":"o"}},{}]})"),
       "bucket=b delimiter=/ prefix=p keyMarker=k next=n truncated=true max=3 "
       "prefixes=[p/a/,p/b/] uploads=[k1:u1:i:s:owner=o/,::::owner=/]"},
      {"upload list, prefix of the wrong kind",
       read<ListMultipartUploadsResult>(R"({"commonPrefixes":["p"]})"), wrong("commonPrefixes")},
      {"upload list, prefix text of the wrong kind",
       read<ListMultipartUploadsResult>(R"({"commonPrefixes":[{"prefix":[]}]})"), wrong("prefix")},
      {"upload list, upload of the wrong kind",
       read<ListMultipartUploadsResult>(R"({"uploads":[[]]})"), wrong("uploads")},
      {"upload list, upload owner of the wrong kind",
       read<ListMultipartUploadsResult>(R"({"uploads":[{"owner":"o"}]})"), wrong("owner")},
      {"upload list, uploads of the wrong kind",
       read<ListMultipartUploadsResult>(R"({"uploads":"u"})"), wrong("uploads")},
      {"upload list, top of the wrong kind", read<ListMultipartUploadsResult>("\"x\""),
       wrong("ListMultipartUploadsResult")},
      {"copy", read<CopyObjectResult>(R"({"lastModified":"t","eTag":"e","versionId":"v",
          "code":"c","message":"m","requestId":"r"})"),
       "lastModified=t eTag=e version=v code=c message=m request=r"},
      {"copy, wrong kind", read<CopyObjectResult>(R"({"requestId":{}})"), wrong("requestId")},
      {"copy, top of the wrong kind", read<CopyObjectResult>("0"), wrong("CopyObjectResult")},
      {"deletion", read<DeleteMultipleObjectsResult>(
                       R"({"errors":[{"key":"a","code":"c","message":"m"},{"KEY":"b"}]})"),
       "errors=[a:c:m,b::]"},
      {"deletion, null list", read<DeleteMultipleObjectsResult>(R"({"errors":null})"),
       "errors=[]"},
      {"deletion, item of the wrong kind",
       read<DeleteMultipleObjectsResult>(R"({"errors":[null]})"), wrong("errors")},
      {"deletion, message of the wrong kind",
       read<DeleteMultipleObjectsResult>(R"({"errors":[{"message":1}]})"), wrong("message")},
      {"deletion, top of the wrong kind", read<DeleteMultipleObjectsResult>("[]"),
       wrong("DeleteMultipleObjectsResult")},
      {"fetch", read<FetchObjectResult>(
                    R"({"code":"c","message":"m","requestId":"r","jobId":"j","JOBID":"k"})"),
       "code=c message=m request=r job=k"},
      {"fetch, wrong kind", read<FetchObjectResult>(R"({"jobId":1})"), wrong("jobId")},
      {"fetch, top of the wrong kind", read<FetchObjectResult>("1.5"), wrong("FetchObjectResult")},
      {"fetch, only white space", read<FetchObjectResult>("\r\n"), "EOF"},
      {"fetch, not JSON", read<FetchObjectResult>("{\"jobId\":\"j\"]"), "not JSON"},
  });
}

// A tag's value the service sends as text is the text; any other value is its compact JSON.
TEST(ObjectJsonTest, TagRepliesKeepOtherValuesAsTheirJson) {
  using R = GetObjectTagResult;
  expectAll({
      {"texts and other values", read<R>(R"({"code":"c","message":"m","tagSet":[{"tagInfo":
          {"a":"1","b":2,"c":true,"d":null,"e":[1, "x" ,{"k" : "v"}],"f":{"z":1,"a":[]},
          "g":-0,"h":"\u00e9"}},{"TagInfo":{}},{}]})"),
       "code=c message=m sets=[[a=1,b=2,c=true,d=null,e=[1,\"x\",{\"k\":\"v\"}],"
       "f={\"z\":1,\"a\":[]},g=0,h=\xc3\xa9],[],[]]"},
      {"numbers as the tree library prints them",
       read<R>(R"({"tagSet":[{"tagInfo":{"a":1.50,"b":1E2,"c":-2.5e-3,
          "d":12345678901234567890}}]})"),
       "code= message= sets=[[a=1.5,b=100.0,c=-0.0025,d=12345678901234567890]]"},
      {"escapes written again", read<R>(R"({"tagSet":[{"tagInfo":{"a":["\/\u0041\n<"]}}]})"),
       "code= message= sets=[[a=[\"/A\\n<\"]]]"},
      {"keys of tags as they are, the last of two", read<R>(R"({"tagSet":[{"tagInfo":
          {"K":"1","k":"2","K":"3"}}]})"),
       "code= message= sets=[[K=3,k=2]]"},
      {"the later of two tag tables, whole", read<R>(R"({"tagSet":[{"tagInfo":{"a":"1"},
          "TagInfo":{"b":"2"}}]})"),
       "code= message= sets=[[b=2]]"},
      {"null tag set list", read<R>(R"({"tagSet":null})"), "code= message= sets=[]"},
      {"tag set of the wrong kind", read<R>(R"({"tagSet":[1]})"), wrong("tagSet")},
      {"tag table of the wrong kind", read<R>(R"({"tagSet":[{"tagInfo":[]}]})"),
       wrong("tagInfo")},
      {"code of the wrong kind", read<R>(R"({"code":1})"), wrong("code")},
      {"top of the wrong kind", read<R>("[]"), wrong("GetObjectTagResult")},
  });
}

// Sets values that the two writers treat differently or that need escaping, and leaves a few
// fields empty to show what is omitted. The expected texts of both ACL bodies are spelled out from
// these values, so a change here needs a change in both.
GrantType fullGrant() {
  GrantType g;
  // The second grantee has an empty id to show that the id is written even then, as {"id":""}.
  g.Grantee = {{"u<1>"}, {""}};
  g.Permission = {"READ"};
  g.Resource = {"b/&"};
  g.NotResource = {"b/\xe2\x80\xa8"};
  AclCondType& c = g.Condition;
  c.IpAddress = {"10.0.0.0/8"};
  c.NotIpAddress = {"\x01\x7f"};
  c.Referer.StringLike = {"*.a"};
  c.Referer.StringEquals = {"\"q\"\\"};
  c.SecureTransport = true;
  // The four times are given in the order less than, less than or equal, greater than, greater
  // than or equal. The empty second and fourth are left out of the written JSON.
  c.CurrentTime = {"1", "", "3", ""};
  // Neither byte is valid here: 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence
  // that the text ends without completing. Each is replaced by its own U+FFFD, so two of them are
  // expected after "bad".
  c.UserAgent.StringEquals = {"bad\xff\xc3"};
  c.VpcId = {"v\t"};
  g.Effect = "Allow";
  return g;
}

// The object's ACL body in the plain escapes, the bucket's in the HTML-safe ones; members that
// are always written, empty lists as null, the rest only when set.
TEST(ObjectJsonTest, GrantsAreWrittenByTheirFieldRules) {
  // The grantee and permission lists are written as null when empty, and the condition with its
  // three inner objects is written even if there is nothing in them. The resource lists, the
  // addresses, the VPC ids, a false secureTransport and an empty effect are left out.
  const std::string emptyGrant = R"({"grantee":null,"permission":null,)"
                                 R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}})";
  expectAll({
      {"object ACL, empty", PutObjectAclBody({}), R"({"accessControlList":null})"},
      {"object ACL, an empty grant", PutObjectAclBody({{GrantType{}}}),
       R"({"accessControlList":[)" + emptyGrant + "]}"},
      {"object ACL, every member", PutObjectAclBody({{fullGrant()}}),
       R"({"accessControlList":[{"grantee":[{"id":"u<1>"},{"id":""}],"permission":["READ"],)"
       R"("resource":["b/&"],"notResource":["b/)" "\xe2\x80\xa8" R"("],)"
       R"("condition":{"ipAddress":["10.0.0.0/8"],"notIpAddress":["\u0001)" "\x7f" R"("],)"
       R"("referer":{"stringLike":["*.a"],"stringEquals":["\"q\"\\"]},"secureTransport":true,)"
       R"("currentTime":{"dateLessThan":"1","dateGreaterThan":"3"},)"
       R"("userAgent":{"stringEquals":["bad)" "\xef\xbf\xbd\xef\xbf\xbd" R"("]},)"
       R"("vpcId":["v\t"]},"effect":"Allow"}]})"},
      {"bucket ACL, every member", EncodeJson(PutBucketAclArgs{{fullGrant(), GrantType{}}}).value,
       R"({"accessControlList":[{"grantee":[{"id":"u\u003c1\u003e"},{"id":""}],)"
       R"("permission":["READ"],"resource":["b/\u0026"],"notResource":["b/\u2028"],)"
       R"("condition":{"ipAddress":["10.0.0.0/8"],"notIpAddress":["\u0001)" "\x7f" R"("],)"
       R"("referer":{"stringLike":["*.a"],"stringEquals":["\"q\"\\"]},"secureTransport":true,)"
       R"("currentTime":{"dateLessThan":"1","dateGreaterThan":"3"},)"
       R"("userAgent":{"stringEquals":["bad\ufffd\ufffd"]},)"
       R"("vpcId":["v\t"]},"effect":"Allow"},)" + emptyGrant + "]}"},
  });
  // What is written is read back the same.
  GrantType g = fullGrant();
  // The invalid bytes are written as U+FFFD and would come back as that, so the comparison could
  // not hold. A valid text takes their place before the round trip; the other values survive it,
  // control characters and quotes included.
  g.Condition.UserAgent.StringEquals = {"good"};
  GetObjectAclResult back;
  // Stops the test if the reply fails to decode, because comparing a partly filled record would
  // only hide the cause.
  ASSERT_FALSE(DecodeReply(PutObjectAclBody({{g, GrantType{}}}), &back));
  // The second grant went out with null lists and empty objects, and it comes back equal to a
  // default one.
  EXPECT_EQ(show(back), "[{" + show(g) + "},{" + kEmptyGrant + "}]");
  GetBucketAclResult bucket;
  ASSERT_FALSE(DecodeJson(EncodeJson(PutBucketAclArgs{{g}}).value, &bucket));
  // Must be an ASSERT, since the next line indexes the first grant and an empty list would make
  // that undefined behaviour.
  ASSERT_EQ(bucket.AccessControlList.size(), 1u);
  EXPECT_EQ(show(bucket.AccessControlList[0]), show(g));
}

// A bucket's grants keep the grant's own rules inside the bucket records: its error texts, and a
// null grantee or text in a list is of the wrong type (where the bucket's own lists skip a null).
TEST(ObjectJsonTest, BucketGrantsAreReadByTheGrantsRules) {
  // Does for bucket records what read does for replies, but through DecodeJson and with the error
  // text returned unshortened, so each expected error must match in full. The return type is
  // deduced, so both returns have to stay the same string type. The owner's id follows the grants
  // to show that the rest of the record is still read around them.
  auto bucket = [](const char* text) {
    GetBucketAclResult r;
    Error err = DecodeJson(text, &r);
    if (err) return err.Text();
    std::vector<std::string> grants;
    for (const auto& g : r.AccessControlList) grants.push_back("{" + show(g) + "}");
    return show(grants) + " owner=" + r.Owner.Id;
  };
  // A null grant differs by its container: in a bucket's list it reads as an empty grant, whereas
  // DecodeReply on an object's list rejects it as the wrong type. Inside the grant the rules are
  // the same for both, so a null effect after "a" clears it and a null permission text fails. The
  // last row shows the other wording used for the bucket's own fields, which is why it does not go
  // through wrong.
  expectAll({
      {"a grant and the owner", bucket(R"({"AccessControlList":[{"Grantee":[{"ID":"u"}],
          "effect":"a","EFFECT":null}],"owner":{"id":"me"}})"),
       "[{grantee=[u] permission=[] resource=[] notResource=[] ip=[] notIp=[] referer=[][] "
       "secure=false time=,,, agent=[][] vpc=[] effect=}] owner=me"},
      {"a null grant is an empty one", bucket(R"({"accessControlList":[null]})"),
       "[{" + kEmptyGrant + "}] owner="},
      {"grant of the wrong kind", bucket(R"({"accessControlList":["g"]})"), wrong("grant")},
      {"null grantee", bucket(R"({"accessControlList":[{"grantee":[null]}]})"), wrong("grantee")},
      {"null permission", bucket(R"({"accessControlList":[{"permission":[null]}]})"),
       wrong("permission")},
      {"condition of the wrong kind", bucket(R"({"accessControlList":[{"condition":1}]})"),
       wrong("condition")},
      {"the bucket's own error text",
       bucket(R"({"accessControlList":[],"owner":{"id":1}})"),
       "json: cannot unmarshal id into a field of type string"},
  });
}

}  // namespace
}  // namespace tarnwell::ruk::api
