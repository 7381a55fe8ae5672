// The JSON forms of the object requests' records on the record codec: the grants, which the
// object's and the bucket's ACL bodies both carry, and the replies, read as DecodeReply
// (object.h) says.
#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "services/ruk/api/internal.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/object_attrs.h"
#include "services/ruk/api/object_ops.h"

namespace tarnwell::ruk::api {
namespace {

using jsoncodec::Kind;
using jsoncodec::kOmitEmpty;
using jsoncodec::Where;

// The reply to a completion, with the failure the service may report inside it.
struct CompletionReply {
  CompleteMultipartUploadResult Result;
  std::string Code;
  std::string Message;
  std::string RequestId;
};

// ---- the field lists, in the order the members are written and their errors reported

template <class V>
void fields(V& v, GranteeType& r) {
  v("id", r.Id);
}
// The condition's two matches of a text have the same members.
template <class V, class M>
  requires std::same_as<M, AclRefererType> || std::same_as<M, AclUserAgentType>
void fields(V& v, M& r) {
  v("stringLike", r.StringLike, kOmitEmpty);
  v("stringEquals", r.StringEquals, kOmitEmpty);
}
template <class V>
void fields(V& v, AclTimeCond& r) {
  v("dateLessThan", r.DateLessThan, kOmitEmpty);
  v("dateLessThanEquals", r.DateLessThanEquals, kOmitEmpty);
  v("dateGreaterThan", r.DateGreaterThan, kOmitEmpty);
  v("dateGreaterThanEquals", r.DateGreaterThanEquals, kOmitEmpty);
}
template <class V>
void fields(V& v, AclCondType& r) {
  v("ipAddress", r.IpAddress, kOmitEmpty);
  v("notIpAddress", r.NotIpAddress, kOmitEmpty);
  v("referer", r.Referer);
  v("secureTransport", r.SecureTransport, kOmitEmpty);
  v("currentTime", r.CurrentTime);
  v("userAgent", r.UserAgent);
  v("vpcId", r.VpcId, kOmitEmpty);
}
template <class V>
void fields(V& v, GrantType& r) {
  v("grantee", r.Grantee);
  v("permission", r.Permission);
  v("resource", r.Resource, kOmitEmpty);
  v("notResource", r.NotResource, kOmitEmpty);
  v("condition", r.Condition);
  v("effect", r.Effect, kOmitEmpty);
}
template <class V>
void fields(V& v, GetObjectAclResult& r) {
  v("accessControlList", r.AccessControlList);
}
template <class V>
void fields(V& v, CallbackResult& r) {
  v("result", r.Result);
}
template <class V>
void fields(V& v, PutObjectResult& r) {
  v("callback", r.Callback);
}
template <class V>
void fields(V& v, InitiateMultipartUploadResult& r) {
  v("bucket", r.Bucket);
  v("key", r.Key);
  v("uploadId", r.UploadId);
}
template <class V>
void fields(V& v, CompleteMultipartUploadResult& r) {
  v("location", r.Location);
  v("bucket", r.Bucket);
  v("key", r.Key);
  v("eTag", r.ETag);
}
template <class V>
void fields(V& v, CompletionReply& r) {
  fields(v, r.Result);
  v("code", r.Code);
  v("message", r.Message);
  v("requestId", r.RequestId);
}
template <class V>
void fields(V& v, OwnerType& r) {
  v("id", r.Id);
  v("displayName", r.DisplayName);
}
template <class V>
void fields(V& v, ListPartType& r) {
  v("partNumber", r.PartNumber);
  v("lastModified", r.LastModified);
  v("eTag", r.ETag);
  v("size", r.Size);
}
template <class V>
void fields(V& v, ListPartsResult& r) {
  v("bucket", r.Bucket);
  v("key", r.Key);
  v("uploadId", r.UploadId);
  v("initiated", r.Initiated);
  v("storageClass", r.StorageClass);
  v("owner", r.Owner);
  v("partNumberMarker", r.PartNumberMarker);
  v("nextPartNumberMarker", r.NextPartNumberMarker);
  v("maxParts", r.MaxParts);
  v("isTruncated", r.IsTruncated);
  v("parts", r.Parts);
}
template <class V>
void fields(V& v, PrefixType& r) {
  v("prefix", r.Prefix);
}
template <class V>
void fields(V& v, ListMultipartUploadsType& r) {
  v("key", r.Key);
  v("uploadId", r.UploadId);
  v("initiated", r.Initiated);
  v("storageClass", r.StorageClass);
  v("owner", r.Owner);
}
template <class V>
void fields(V& v, ListMultipartUploadsResult& r) {
  v("bucket", r.Bucket);
  v("delimiter", r.Delimiter);
  v("prefix", r.Prefix);
  v("keyMarker", r.KeyMarker);
  v("nextKeyMarker", r.NextKeyMarker);
  v("isTruncated", r.IsTruncated);
  v("maxUploads", r.MaxUploads);
  v("commonPrefixes", r.CommonPrefixes);
  v("uploads", r.Uploads);
}
template <class V>
void fields(V& v, CopyObjectResult& r) {
  v("lastModified", r.LastModified);
  v("eTag", r.ETag);
  v("versionId", r.VersionId);
  v("code", r.Code);
  v("message", r.Message);
  v("requestId", r.RequestId);
}
template <class V>
void fields(V& v, DeleteObjectResult& r) {
  v("key", r.Key);
  v("code", r.Code);
  v("message", r.Message);
}
template <class V>
void fields(V& v, DeleteMultipleObjectsResult& r) {
  v("errors", r.Errors);
}
template <class V>
void fields(V& v, TagSet& r) {
  v("tagInfo", r.TagInfo);
}
template <class V>
void fields(V& v, GetObjectTagResult& r) {
  v("code", r.Code);
  v("message", r.Message);
  v("tagSet", r.TagSets);
}
template <class V>
void fields(V& v, FetchObjectResult& r) {
  v("code", r.Code);
  v("message", r.Message);
  v("requestId", r.RequestId);
  v("jobId", r.JobId);
}

Error wrongType(std::string_view key) {
  return errors::Errorf("json: cannot unmarshal %s: wrong type", key);
}

// The object store's own form of these records: keys in any case, of several members of one key
// the last (a null one too), a null item of a list of the wrong type, empty lists written as
// null, texts in the plain escapes, and errors naming the member's key (a list item its list's).
struct ObjectStyle : jsoncodec::DefaultStyle {
  static constexpr bool kFoldKeys = true;
  static constexpr bool kEmptyListIsNull = true;
  static constexpr bool kNullItemIsEmpty = false;
  static constexpr bool kNullResets = true;

  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }

  // A tag's value that is no text is kept as its compact JSON, numbers and escapes in the forms
  // the tree library prints, which is what callers have always been handed; tag tables are only
  // read.
  static Error WriteCustom(jsoncodec::Writer&, const TagTable&) {
    return errors::New("json: tag tables are not written");
  }
  static Error ReadCustom(jsoncodec::Reader& r, const Where& at, TagTable& table) {
    if (r.Peek() != Kind::kObject) return mismatch(r, at);
    r.BeginObject();
    std::string_view key;
    while (r.NextKey(key)) {
      // Each tag as much as an entry of a plain map costs, its texts at their length at most.
      const size_t entry = sizeof(TagTable::value_type) + 4 * sizeof(void*) + key.size();
      if (!r.Charge(entry + r.StringBytes(), kMaxRecordBytes)) {
        r.Skip();
        while (r.NextKey(key)) r.Skip();
        return TooLarge(at, kMaxRecordBytes);
      }
      std::string& value = table[std::string(key)];
      if (r.Peek() == Kind::kString) {
        r.ReadString(value);
        continue;
      }
      std::string_view raw;
      if (!r.Raw(raw)) break;
      // The tree costs tens of bytes a value where the text can be two ("[]").
      if (!r.Charge(32 * raw.size(), kMaxRecordBytes)) {
        while (r.NextKey(key)) r.Skip();
        return TooLarge(at, kMaxRecordBytes);
      }
      // What the reader took is JSON; only a number beyond a double's range is refused here.
      auto tree = nlohmann::ordered_json::parse(raw, nullptr, false);
      if (tree.is_discarded()) return errors::Errorf("json: number out of range in %s", key);
      value = tree.dump();
    }
    return {};
  }

  static Error Fail(const Where& at, jsoncodec::Want, Kind, const jsoncodec::Number*,
                    const Error*) {
    const bool item = at.index != Where::npos;
    std::string_view key = item ? at.parent->key : at.key;
    // The service's own name of an ACL's item.
    if (item && key == "accessControlList") key = "grant";
    return wrongType(key);
  }

 private:
  static Error mismatch(jsoncodec::Reader& r, const Where& at) {
    Error err = Fail(at, jsoncodec::Want::kMap, r.Peek(), nullptr, nullptr);
    r.Skip();
    return err;
  }
};

// A reply's first JSON value into record. The tree reader these replies were read with took a
// leading byte order mark and any depth of nesting, so this reader does too.
template <class T>
Error decodeReply(std::string_view text, const char* name, T* record) {
  if (strings::TrimSpace(text).empty()) return io::EOF_;
  if (strings::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  jsoncodec::Reader r(text, std::numeric_limits<int>::max());
  const Kind k = r.Peek();
  if (k == Kind::kObject) return jsoncodec::Decode<ObjectStyle>(r, *record);
  r.Skip();  // what is not JSON is reported first
  if (r.Failed()) return r.Err();
  return k == Kind::kNull ? Error() : wrongType(name);
}

}  // namespace

// A top of the wrong kind is named by the record's type.
#define TARNWELL_OBJECT_REPLY(T) \
  Error DecodeReply(std::string_view text, T* r) { return decodeReply(text, #T, r); }

TARNWELL_OBJECT_REPLY(GetObjectAclResult)
TARNWELL_OBJECT_REPLY(PutObjectResult)
TARNWELL_OBJECT_REPLY(InitiateMultipartUploadResult)
TARNWELL_OBJECT_REPLY(CompleteMultipartUploadResult)
TARNWELL_OBJECT_REPLY(ListPartsResult)
TARNWELL_OBJECT_REPLY(ListMultipartUploadsResult)
TARNWELL_OBJECT_REPLY(CopyObjectResult)
TARNWELL_OBJECT_REPLY(DeleteMultipleObjectsResult)
TARNWELL_OBJECT_REPLY(GetObjectTagResult)
TARNWELL_OBJECT_REPLY(FetchObjectResult)

#undef TARNWELL_OBJECT_REPLY

std::string PutObjectAclBody(const PutObjectAclArgs& args) {
  GetObjectAclResult doc;
  doc.AccessControlList = args.AccessControlList;
  std::string out;
  (void)jsoncodec::Encode<ObjectStyle>(out, doc);  // texts and flags only: it cannot fail
  return out;
}

namespace internal {

Error decodeCompletion(std::string_view text, CompleteMultipartUploadResult* r,
                       std::string* code, std::string* message, std::string* requestId) {
  CompletionReply reply;
  Error err = decodeReply(text, "CompleteMultipartUploadResult", &reply);
  *r = std::move(reply.Result);
  *code = std::move(reply.Code);
  *message = std::move(reply.Message);
  *requestId = std::move(reply.RequestId);
  return err;
}

Error writeGrant(jsoncodec::Writer& w, const GrantType& g) {
  return jsoncodec::Encode<ObjectStyle>(w, g);
}

Error readGrant(jsoncodec::Reader& r, GrantType* g) {
  if (r.Peek() != Kind::kObject) {
    r.Skip();
    return r.Failed() ? Error() : wrongType("grant");
  }
  return jsoncodec::Decode<ObjectStyle>(r, *g);
}

}  // namespace internal
}  // namespace tarnwell::ruk::api
