/*
 * Turns the bucket API's records into JSON text and back. A record's keys are written down once,
 * in a fields overload that shows them to a visitor, and jsoncodec uses that list for both
 * directions under the rules set by BucketStyle. EncodeJson and DecodeJson are the way in and lead
 * through encodeTop and decodeTop; the inventory put record has specializations that treat its
 * rule as the whole document. The templates are defined here and not in a header, so the list at
 * the end has to instantiate them for each record type used from other files.
 */
#include "services/ruk/api/bucket_json.h"

#include "base/io.h"
#include "base/json_codec.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "services/ruk/api/internal.h"

namespace tarnwell::ruk::api {
namespace {

using jsoncodec::kOmitEmpty;
using jsoncodec::Kind;
using jsoncodec::Number;
using jsoncodec::Want;
using jsoncodec::Where;

// ---- the field lists: one per record, read by the writer and by the reader alike

template <class V>
void fields(V& v, PutBucketArgs& r) {
  // This key is written even when the member holds its zero value. The two after it carry
  // kOmitEmpty and vanish from the body when empty.
  v("enableMultiAz", r.EnableMultiAz);
  v("lccLocation", r.LccLocation, kOmitEmpty);
  v("enableDedicated", r.EnableDedicated, kOmitEmpty);
}
template <class V>
void fields(V& v, OwnerType& r) {
  v("id", r.Id);
  v("displayName", r.DisplayName);
}
template <class V>
void fields(V& v, BucketSummaryType& r) {
  v("name", r.Name);
  v("location", r.Location);
  v("creationDate", r.CreationDate);
  v("lccLocation", r.LccLocation);
  v("enableDedicated", r.EnableDedicated);
  v("enableMultiAz", r.EnableMultiAz);
}
template <class V>
void fields(V& v, ListBucketsResult& r) {
  // Members that are records themselves, or lists of them, are handled through their own fields
  // overloads, so a nested type needs a list here too.
  v("owner", r.Owner);
  v("buckets", r.Buckets);
}
template <class V>
void fields(V& v, ObjectSummaryType& r) {
  v("key", r.Key);
  v("lastModified", r.LastModified);
  v("eTag", r.ETag);
  v("size", r.Size);
  v("storageClass", r.StorageClass);
  v("owner", r.Owner);
  v("versionId", r.VersionId);
  v("isLatest", r.IsLatest);
  v("deleteMarker", r.DeleteMarker);
}
template <class V>
void fields(V& v, PrefixType& r) {
  v("prefix", r.Prefix);
}
template <class V>
void fields(V& v, ListObjectsResult& r) {
  v("name", r.Name);
  v("prefix", r.Prefix);
  v("delimiter", r.Delimiter);
  v("marker", r.Marker);
  v("nextMarker", r.NextMarker);
  // The "id" inside this key is in lower case. Reading accepts keys in any case, but writing uses
  // exactly this spelling.
  v("nextVersionidMarker", r.NextVersionidMarker);
  v("maxKeys", r.MaxKeys);
  v("isTruncated", r.IsTruncated);
  v("contents", r.Contents);
  v("commonPrefixes", r.CommonPrefixes);
}
template <class V>
void fields(V& v, LocationType& r) {
  v("locationConstraint", r.LocationConstraint);
}
template <class V>
void fields(V& v, PutBucketAclArgs& r) {
  v("accessControlList", r.AccessControlList);
}
template <class V>
void fields(V& v, AclOwnerType& r) {
  // An ACL's owner has just an id, unlike OwnerType, which also has a display name; that is why
  // the two are separate types.
  v("id", r.Id);
}
template <class V>
void fields(V& v, GetBucketAclResult& r) {
  v("accessControlList", r.AccessControlList);
  v("owner", r.Owner);
}
template <class V>
void fields(V& v, PutBucketLoggingArgs& r) {
  v("targetBucket", r.TargetBucket);
  v("targetPrefix", r.TargetPrefix);
}
template <class V>
void fields(V& v, GetBucketLoggingResult& r) {
  // The reply has a "status" that the put's record lacks, so the two logging types can't stand in
  // for each other.
  v("status", r.Status);
  v("targetBucket", r.TargetBucket);
  v("targetPrefix", r.TargetPrefix);
}
template <class V>
void fields(V& v, LifecycleConditionTimeType& r) {
  v("dateGreaterThan", r.DateGreaterThan);
}
template <class V>
void fields(V& v, LifecycleObjectSizeType& r) {
  v("minSize", r.MinSize);
  v("maxSize", r.MaxSize);
}
template <class V>
void fields(V& v, LifecycleConditionType& r) {
  // Time, object size and tag are present in the text even when unused, because none of them has
  // kOmitEmpty.
  v("time", r.Time);
  v("objectSize", r.ObjectSize);
  v("tag", r.Tag);
}
template <class V>
void fields(V& v, LifecycleActionType& r) {
  v("name", r.Name);
  v("storageClass", r.StorageClass);
}
template <class V>
void fields(V& v, lifecycleNotRule& r) {
  v("resource", r.Resource);
  v("tag", r.Tag);
}
template <class V>
void fields(V& v, LifecycleRuleType& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  v("condition", r.Condition);
  v("action", r.Action);
  // This key begins with a capital letter, unlike its neighbours. Bringing it in line with them
  // would change the text that is written, though reading would still match because keys are
  // folded.
  v("ExpiredObjectDeleteMarker", r.ExpiredObjectDeleteMarker);
  v("not", r.Not);
}
template <class V>
void fields(V& v, GetBucketLifecycleResult& r) {
  v("rule", r.Rule);
}
template <class V>
void fields(V& v, StorageClassType& r) {
  v("storageClass", r.StorageClass);
}
template <class V>
void fields(V& v, BucketEncryptionType& r) {
  v("encryptionAlgorithm", r.EncryptionAlgorithm);
}
template <class V>
void fields(V& v, BucketReplicationDescriptor& r) {
  // With all three omitted when empty, a descriptor shows just what was filled in: one with a
  // bucket alone becomes {"bucket":"..."}.
  v("bucket", r.Bucket, kOmitEmpty);
  v("storageClass", r.StorageClass, kOmitEmpty);
  v("prefix", r.Prefix, kOmitEmpty);
}
template <class V>
void fields(V& v, BucketReplicationType& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  // Optional members are marked one by one. "id", "status" and "resource" stay in the text even
  // when empty, while an empty exclusion list leaves no key behind.
  v("notIncludeResource", r.NotIncludeResource, kOmitEmpty);
  v("replicateDeletes", r.ReplicateDeletes);
  v("destination", r.Destination, kOmitEmpty);
  v("replicateHistory", r.ReplicateHistory, kOmitEmpty);
  v("createTime", r.CreateTime);
  v("destRegion", r.DestRegion);
}
template <class V>
void fields(V& v, ListBucketReplicationResult& r) {
  v("rules", r.Rules);
}
template <class V>
void fields(V& v, GetBucketReplicationProgressResult& r) {
  v("status", r.Status);
  v("historyReplicationPercent", r.HistoryReplicationPercent);
  v("latestReplicationTime", r.LatestReplicationTime);
}
template <class V>
void fields(V& v, PutBucketStaticWebsiteArgs& r) {
  v("index", r.Index);
  v("notFound", r.NotFound);
}
template <class V>
void fields(V& v, BucketCORSType& r) {
  v("allowedOrigins", r.AllowedOrigins);
  v("allowedMethods", r.AllowedMethods);
  v("allowedHeaders", r.AllowedHeaders, kOmitEmpty);
  v("allowedExposeHeaders", r.AllowedExposeHeaders, kOmitEmpty);
  // A zero age is dropped from the text, so a rule with zero and a rule where the age was never
  // set are written alike.
  v("maxAgeSeconds", r.MaxAgeSeconds, kOmitEmpty);
}
template <class V>
void fields(V& v, PutBucketCorsArgs& r) {
  v("corsConfiguration", r.CorsConfiguration);
}
template <class V>
void fields(V& v, CopyrightProtectionType& r) {
  v("resource", r.Resource);
}
template <class V>
void fields(V& v, PutBucketTrashReq& r) {
  v("trashDir", r.TrashDir);
}
template <class V>
void fields(V& v, GetBucketTrashResult& r) {
  v("trashDir", r.TrashDir);
}
template <class V>
void fields(V& v, EncryptionKey& r) {
  v("key", r.Key);
}
template <class V>
void fields(V& v, PutBucketNotificationAppsSt& r) {
  v("id", r.Id);
  v("eventUrl", r.EventUrl);
  v("xVars", r.XVars);
  v("cfc", r.Cfc);
  v("xParams", r.XParams);
}
template <class V>
void fields(V& v, NotificationContentTypeSt& r) {
  v("extensions", r.Extensions, kOmitEmpty);
  v("mimeTypes", r.MimeTypes, kOmitEmpty);
}
template <class V>
void fields(V& v, NotificationQuotaSt& r) {
  // A zero limit leaves its key out, so the text holds just the limits that were really set.
  v("quotaDay", r.QuotaDay, kOmitEmpty);
  v("quotaSec", r.QuotaSec, kOmitEmpty);
}
template <class V>
void fields(V& v, PutBucketNotificationSt& r) {
  v("id", r.Id);
  v("name", r.Name);
  v("appId", r.AppId);
  v("status", r.Status);
  v("encryption", r.Encryption);
  v("resources", r.Resources);
  v("events", r.Events);
  v("apps", r.Apps);
  v("contentType", r.ContentType, kOmitEmpty);  // a record by value: written all the same
  v("quota", r.Quota, kOmitEmpty);
}
template <class V>
void fields(V& v, PutBucketNotificationReq& r) {
  v("notifications", r.Notifications);
}
template <class V>
void fields(V& v, HeaderPair& r) {
  v("headerName", r.HeaderName);
  v("headerValue", r.HeaderValue);
}
template <class V>
void fields(V& v, MirrorConfigurationRule& r) {
  // An empty prefix is left out, but the other members are written whatever they hold, and an
  // empty list among them goes out as null.
  v("prefix", r.Prefix, kOmitEmpty);
  v("sourceUrl", r.SourceUrl);
  // The key has a lower-case "s" where the member's name has a capital one. The string here is
  // what gets written.
  v("passQuerystring", r.PassQueryString);
  v("mode", r.Mode);
  v("storageClass", r.StorageClass);
  v("passHeaders", r.PassHeaders);
  v("ignoreHeaders", r.IgnoreHeaders);
  v("customHeaders", r.CustomHeaders);
  v("backSourceUrl", r.BackSourceUrl);
  v("resource", r.Resource);
  v("suffix", r.Suffix);
  v("fixedKey", r.FixedKey);
  v("prefixReplace", r.PrefixReplace);
  v("version", r.Version);
}
template <class V>
void fields(V& v, PutBucketMirrorArgs& r) {
  v("bucketMirroringConfiguration", r.BucketMirroringConfiguration);
}
template <class V>
void fields(V& v, Tag& r) {
  // Used for tags that are sent. BucketTag below holds the same pair under the keys found in
  // replies.
  v("tagKey", r.TagKey);
  v("tagValue", r.TagValue);
}
template <class V>
void fields(V& v, PutBucketTagArgs& r) {
  v("tags", r.Tags);
}
template <class V>
void fields(V& v, BucketTag& r) {
  // The underscore matters: folding ignores case and nothing else, so "tagKey" in a reply wouldn't
  // match "tag_key".
  v("tag_key", r.TagKey);
  v("tag_value", r.TagValue);
}
template <class V>
void fields(V& v, GetBucketTagResult& r) {
  // The member is Tags, but the reply's key is the singular "tag".
  v("tag", r.Tags);
}
template <class V>
void fields(V& v, BucketVersioningArgs& r) {
  v("status", r.Status);
}
template <class V>
void fields(V& v, InventoryDestination& r) {
  v("targetBucket", r.TargetBucket);
  v("targetPrefix", r.TargetPrefix, kOmitEmpty);
  v("format", r.Format);
}
template <class V>
void fields(V& v, BucketInventoryRule& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  v("schedule", r.Schedule);
  v("destination", r.Destination);
  v("monthlyDate", r.MonthlyDate, kOmitEmpty);
  // The key is spelled out in full while the member's name is shortened, so neither can be worked
  // out from the other.
  v("includedObjectVersions", r.IncObjectVersions, kOmitEmpty);
}
template <class V>
void fields(V& v, ListBucketInventoryResult& r) {
  v("inventoryRuleList", r.RuleList);
}
template <class V>
void fields(V& v, BucketQuotaArgs& r) {
  v("maxObjectCount", r.MaxObjectCount);
  v("maxCapacityMegaBytes", r.MaxCapacityMegaBytes);
}
template <class V>
void fields(V& v, RequestPaymentArgs& r) {
  v("requestPayment", r.RequestPayment);
}
template <class V>
void fields(V& v, InitBucketObjectLockArgs& r) {
  // Written with a capital "R" here, while the lock result below uses "retentionDays". On reading,
  // either spelling would match both.
  v("RetentionDays", r.RetentionDays);
}
template <class V>
void fields(V& v, ExtendBucketObjectLockArgs& r) {
  v("extendRetentionDays", r.ExtendRetentionDays);
}
template <class V>
void fields(V& v, BucketObjectLockResult& r) {
  v("lockStatus", r.LockStatus);
  v("createDate", r.CreateDate);
  v("expirationDate", r.ExpirationDate);
  v("retentionDays", r.RetentionDays);
}
template <class V>
void fields(V& v, UserQuotaArgs& r) {
  v("maxBucketCount", r.MaxBucketCount);
  v("maxCapacityMegaBytes", r.MaxCapacityMegaBytes);
}
template <class V>
void fields(V& v, RukShareLinkArgs& r) {
  v("bucket", r.Bucket);
  v("endpoint", r.Endpoint);
  v("prefix", r.Prefix);
  v("shareCode", r.ShareCode);
  v("durationSeconds", r.DurationSeconds);
}
template <class V>
void fields(V& v, RukShareResBody& r) {
  v("shareUrl", r.ShareUrl);
  v("linkExpireTime", r.LinkExpireTime);
  v("shareCode", r.ShareCode);
}

// The object store's form: keys in any case, texts safe inside HTML, empty lists and maps as
// null, and error texts naming the member's key and the Go type it wanted.
struct BucketStyle : jsoncodec::DefaultStyle {
  // Lets a reply's "ETAG" or "etag" fill the member listed as "eTag".
  static constexpr bool kFoldKeys = true;
  static constexpr bool kEmptyListIsNull = true;
  static constexpr jsoncodec::Escape kEscape = jsoncodec::Escape::kHtmlSafe;

  // The trailing return type removes this function for types that have no fields overload. The
  // overloads sit in an unnamed namespace, where lookup by argument type doesn't reach, so the
  // call finds just those declared above this point. A new field list placed below BucketStyle
  // wouldn't be seen.
  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }

  // Grants keep the rules of the object's ACL records, which have the same grants.
  static Error WriteCustom(jsoncodec::Writer& w, const GrantType& g) {
    // Grants have no field list in this file. These two hooks stand in for one, so a change to the
    // grant format belongs in the internal helpers and affects object ACLs as well.
    return internal::writeGrant(w, g);
  }
  static Error ReadCustom(jsoncodec::Reader& r, const Where&, GrantType& g) {
    return internal::readGrant(r, &g);
  }

  // Builds the error for a value of the wrong type. It uses just the place and the wanted type;
  // the kind found, the number and the inner error are left unnamed and ignored.
  static Error Fail(const Where& at, Want want, Kind, const Number*, const Error*) {
    // A list's items are named by the list's key, the top by "value".
    const Where* named = at.index != Where::npos ? at.parent : &at;
    // For a wrong item in the "events" list, at is the item and its parent has the key, so the
    // message reads "json: cannot unmarshal events into a field of type string". At the top there
    // is no key to show.
    std::string_view key = named->Top() ? std::string_view("value") : named->key;
    // The default covers kString and kBytes, whose cases just break.
    const char* type = "string";
    switch (want) {
      case Want::kBool: type = "bool"; break;
      // Both integer widths are reported as int64, so the message doesn't reveal that a member is
      // a 32-bit one.
      case Want::kInt32:
      case Want::kInt64: type = "int64"; break;
      case Want::kDouble: type = "float64"; break;
      case Want::kMap: type = "map"; break;
      case Want::kRecord: type = "object"; break;
      case Want::kList: type = "array"; break;
      case Want::kString:
      case Want::kBytes: break;
    }
    return errors::Errorf("json: cannot unmarshal %s into a field of type %s", key, type);
  }
};

template <class T>
Error decodeTop(std::string_view text, T* record) {
  // Empty or blank text returns io::EOF_ before a reader is made, so a caller can tell a missing
  // body from one that doesn't parse. The record is left untouched.
  if (strings::TrimSpace(text).empty()) return io::EOF_;
  jsoncodec::Reader r(text);  // the first value; what follows it is not looked at
  return jsoncodec::Decode<BucketStyle>(r, *record);
}

template <class T>
Result<std::string> encodeTop(const T& record) {
  std::string out;
  // Whatever was written to out before the failure is dropped, so a caller never receives half a
  // document.
  if (Error err = jsoncodec::Encode<BucketStyle>(out, record)) return {"", err};
  return {std::move(out), {}};
}

}  // namespace

// The inventory put's body and the single get's reply are the rule itself.
template <>
Result<std::string> EncodeJson(const PutBucketInventoryArgs& record) {
  // PutBucketInventoryArgs has no fields overload, so the general template couldn't encode it.
  // Passing its Rule on leaves out any wrapping key: the text starts directly with the rule's own
  // "id".
  return encodeTop(record.Rule);
}
template <>
Error DecodeJson(std::string_view text, PutBucketInventoryArgs* record) {
  // The mirror of the encoder above: the rule's keys are expected at the top level of the text and
  // land in record->Rule.
  return decodeTop(text, &record->Rule);
}

// The general form, for records that are a JSON object of their own. It adds no wrapper around
// what the field list names.
template <class T>
Result<std::string> EncodeJson(const T& record) {
  return encodeTop(record);
}

// Fills the caller's record in place, so record must point to a live object; it is dereferenced
// without a check once the text isn't blank.
template <class T>
Error DecodeJson(std::string_view text, T* record) {
  return decodeTop(text, record);
}

// Quotes a single string without going through a record. It calls jsontext directly, so the escape
// choice in BucketStyle isn't passed along.
std::string QuoteJsonString(std::string_view text) {
  std::string out;
  jsontext::AppendQuoted(out, text);
  return out;
}

// Emits both functions for one type. The specialized PutBucketInventoryArgs isn't in the list
// below because its specializations are already full definitions.
#define TARNWELL_BUCKET_JSON(T)                                   \
  template Result<std::string> EncodeJson<T>(const T& record); \
  template Error DecodeJson<T>(std::string_view text, T* record);

// A record type that other files encode or decode must have a line here, or those files compile
// but fail to link. Nested types are listed too, which lets them be used on their own.
TARNWELL_BUCKET_JSON(PutBucketArgs)
TARNWELL_BUCKET_JSON(OwnerType)
TARNWELL_BUCKET_JSON(BucketSummaryType)
TARNWELL_BUCKET_JSON(ListBucketsResult)
TARNWELL_BUCKET_JSON(ObjectSummaryType)
TARNWELL_BUCKET_JSON(PrefixType)
TARNWELL_BUCKET_JSON(ListObjectsResult)
TARNWELL_BUCKET_JSON(LocationType)
TARNWELL_BUCKET_JSON(PutBucketAclArgs)
TARNWELL_BUCKET_JSON(AclOwnerType)
TARNWELL_BUCKET_JSON(GetBucketAclResult)
TARNWELL_BUCKET_JSON(PutBucketLoggingArgs)
TARNWELL_BUCKET_JSON(GetBucketLoggingResult)
TARNWELL_BUCKET_JSON(LifecycleRuleType)
TARNWELL_BUCKET_JSON(GetBucketLifecycleResult)
TARNWELL_BUCKET_JSON(StorageClassType)
TARNWELL_BUCKET_JSON(BucketEncryptionType)
TARNWELL_BUCKET_JSON(BucketReplicationDescriptor)
TARNWELL_BUCKET_JSON(BucketReplicationType)
TARNWELL_BUCKET_JSON(ListBucketReplicationResult)
TARNWELL_BUCKET_JSON(GetBucketReplicationProgressResult)
TARNWELL_BUCKET_JSON(PutBucketStaticWebsiteArgs)
TARNWELL_BUCKET_JSON(BucketCORSType)
TARNWELL_BUCKET_JSON(PutBucketCorsArgs)
TARNWELL_BUCKET_JSON(CopyrightProtectionType)
TARNWELL_BUCKET_JSON(PutBucketTrashReq)
TARNWELL_BUCKET_JSON(GetBucketTrashResult)
TARNWELL_BUCKET_JSON(PutBucketNotificationSt)
TARNWELL_BUCKET_JSON(PutBucketNotificationReq)
TARNWELL_BUCKET_JSON(MirrorConfigurationRule)
TARNWELL_BUCKET_JSON(PutBucketMirrorArgs)
TARNWELL_BUCKET_JSON(PutBucketTagArgs)
TARNWELL_BUCKET_JSON(GetBucketTagResult)
TARNWELL_BUCKET_JSON(BucketVersioningArgs)
TARNWELL_BUCKET_JSON(BucketInventoryRule)
TARNWELL_BUCKET_JSON(ListBucketInventoryResult)
TARNWELL_BUCKET_JSON(BucketQuotaArgs)
TARNWELL_BUCKET_JSON(RequestPaymentArgs)
TARNWELL_BUCKET_JSON(InitBucketObjectLockArgs)
TARNWELL_BUCKET_JSON(ExtendBucketObjectLockArgs)
TARNWELL_BUCKET_JSON(BucketObjectLockResult)
TARNWELL_BUCKET_JSON(UserQuotaArgs)
TARNWELL_BUCKET_JSON(RukShareLinkArgs)
TARNWELL_BUCKET_JSON(RukShareResBody)
TARNWELL_BUCKET_JSON(LifecycleConditionTimeType)
TARNWELL_BUCKET_JSON(LifecycleObjectSizeType)
TARNWELL_BUCKET_JSON(LifecycleConditionType)
TARNWELL_BUCKET_JSON(LifecycleActionType)
TARNWELL_BUCKET_JSON(lifecycleNotRule)
TARNWELL_BUCKET_JSON(EncryptionKey)
TARNWELL_BUCKET_JSON(PutBucketNotificationAppsSt)
TARNWELL_BUCKET_JSON(NotificationContentTypeSt)
TARNWELL_BUCKET_JSON(NotificationQuotaSt)
TARNWELL_BUCKET_JSON(HeaderPair)
TARNWELL_BUCKET_JSON(Tag)
TARNWELL_BUCKET_JSON(BucketTag)
TARNWELL_BUCKET_JSON(InventoryDestination)

#undef TARNWELL_BUCKET_JSON

}  // namespace tarnwell::ruk::api
