#include "services/ruk/api/bucket_json.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "jex/response.h"

namespace tarnwell::ruk::api {
namespace {

using Json = nlohmann::ordered_json;

enum Omit { kAlways, kOmitEmpty };

// ---- the field lists: one per record, read by the writer and by the reader alike

template <class V>
void fields(V& v, PutBucketArgs& r) {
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
  v("bucket", r.Bucket, kOmitEmpty);
  v("storageClass", r.StorageClass, kOmitEmpty);
  v("prefix", r.Prefix, kOmitEmpty);
}
template <class V>
void fields(V& v, BucketReplicationType& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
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
  v("prefix", r.Prefix, kOmitEmpty);
  v("sourceUrl", r.SourceUrl);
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
  v("tagKey", r.TagKey);
  v("tagValue", r.TagValue);
}
template <class V>
void fields(V& v, PutBucketTagArgs& r) {
  v("tags", r.Tags);
}
template <class V>
void fields(V& v, BucketTag& r) {
  v("tag_key", r.TagKey);
  v("tag_value", r.TagValue);
}
template <class V>
void fields(V& v, GetBucketTagResult& r) {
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

// A type with a field list above.
struct Probe {
  template <class T>
  void operator()(const char*, T&, Omit = kAlways) {}
};
template <class T>
concept Record = requires(Probe& p, T& t) { fields(p, t); };

// ---- writing

void writeString(std::string& out, std::string_view s) { jsontext::AppendQuoted(out, s); }

// Plain decimals from 1e-6 to 1e21, exponent form outside (with a one-digit exponent kept short).
Error writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return errors::Errorf("json: unsupported value: %s",
                          std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return {};
}

Error writeJson(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out += j.dump();
      return {};
    case Json::value_t::number_float:
      return writeNumber(out, j.get<double>());
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>());
      return {};
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        if (Error err = writeJson(out, item)) return err;
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key());
        out += ':';
        if (Error err = writeJson(out, it.value())) return err;
      }
      out += '}';
      return {};
    }
    case Json::value_t::binary:
      break;
  }
  return errors::New("json: unsupported value");
}

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(double v) { return v == 0; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
bool isEmpty(const std::map<std::string, std::string>& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <Record T>
bool isEmpty(const T&) {
  return false;  // a record held by value is never left out
}

Error writeValue(std::string& out, const std::string& v) {
  writeString(out, v);
  return {};
}
Error writeValue(std::string& out, int64_t v) {
  out += std::to_string(v);
  return {};
}
Error writeValue(std::string& out, bool v) {
  out += v ? "true" : "false";
  return {};
}
Error writeValue(std::string& out, double v) { return writeNumber(out, v); }
Error writeValue(std::string& out, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    out += "null";
    return {};
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: already in key order
    if (!first) out += ',';
    first = false;
    writeString(out, k);
    out += ':';
    writeString(out, v);
  }
  out += '}';
  return {};
}
// The grant's own form is the one the object ACL requests write.
Error writeValue(std::string& out, const GrantType& g) {
  Json j;
  to_json(j, g);
  return writeJson(out, j);
}
template <Record T>
Error writeValue(std::string& out, const T& r);
template <class T>
Error writeValue(std::string& out, const std::vector<T>& v);
template <class T>
Error writeValue(std::string& out, const std::optional<T>& v);

struct Encoder {
  explicit Encoder(std::string& o) : out(o) {}
  std::string& out;
  bool first = true;
  Error err;

  template <class T>
  void operator()(const char* key, const T& value, Omit omit = kAlways) {
    if (err) return;
    if (omit == kOmitEmpty && isEmpty(value)) return;
    if (!first) out += ',';
    first = false;
    writeString(out, key);
    out += ':';
    err = writeValue(out, value);
  }
};

template <Record T>
Error writeValue(std::string& out, const T& r) {
  out += '{';
  Encoder e{out};
  fields(e, const_cast<T&>(r));  // the writer only reads the fields
  out += '}';
  return e.err;
}
template <class T>
Error writeValue(std::string& out, const std::vector<T>& v) {
  if (v.empty()) {
    out += "null";
    return {};
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    if (Error err = writeValue(out, v[i])) return err;
  }
  out += ']';
  return {};
}
template <class T>
Error writeValue(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return {};
  }
  return writeValue(out, *v);
}

// ---- reading

Error typeError(std::string_view key, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal %s into a field of type %s", key, want);
}

Error readValue(const Json& j, std::string_view key, std::string& out) {
  if (!j.is_string()) return typeError(key, "string");
  out = j.get<std::string>();
  return {};
}
Error readValue(const Json& j, std::string_view key, int64_t& out) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return typeError(key, "int64");
    out = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  if (!j.is_number_integer()) return typeError(key, "int64");
  out = j.get<int64_t>();
  return {};
}
Error readValue(const Json& j, std::string_view key, bool& out) {
  if (!j.is_boolean()) return typeError(key, "bool");
  out = j.get<bool>();
  return {};
}
Error readValue(const Json& j, std::string_view key, double& out) {
  if (!j.is_number()) return typeError(key, "float64");
  out = j.get<double>();
  return {};
}
Error readValue(const Json& j, std::string_view key, std::map<std::string, std::string>& out) {
  if (!j.is_object()) return typeError(key, "map");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return typeError(key, "string");
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}
Error readValue(const Json& j, std::string_view, GrantType& out) { return FromJson(j, &out); }
template <Record T>
Error readValue(const Json& j, std::string_view key, T& out);
template <class T>
Error readValue(const Json& j, std::string_view key, std::vector<T>& out);
template <class T>
Error readValue(const Json& j, std::string_view key, std::optional<T>& out);

struct Decoder {
  explicit Decoder(const Json& o) : obj(o) {}
  const Json& obj;
  Error err;

  template <class T>
  void operator()(const char* key, T& value, Omit = kAlways) {
    if (err) return;
    const Json* v = jex::JsonFieldFold(obj, key);
    if (!v || v->is_null()) return;
    err = readValue(*v, key, value);
  }
};

template <Record T>
Error readValue(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) return typeError(key, "object");
  Decoder d{j};
  fields(d, out);
  return d.err;
}
template <class T>
Error readValue(const Json& j, std::string_view key, std::vector<T>& out) {
  if (!j.is_array()) return typeError(key, "array");
  out.clear();
  for (const auto& item : j) {
    T value{};
    if (!item.is_null()) {
      if (Error err = readValue(item, key, value)) return err;
    }
    out.push_back(std::move(value));
  }
  return {};
}
template <class T>
Error readValue(const Json& j, std::string_view key, std::optional<T>& out) {
  T value{};
  if (Error err = readValue(j, key, value)) return err;
  out = std::move(value);
  return {};
}

template <class T>
Error decodeTop(std::string_view text, T* record) {
  auto [doc, err] = jex::DecodeFirstJsonValue(text);
  if (err) return err;
  if (doc.is_null()) return {};
  return readValue(doc, "value", *record);
}

template <class T>
Result<std::string> encodeTop(const T& record) {
  std::string out;
  if (Error err = writeValue(out, record)) return {"", err};
  return {std::move(out), {}};
}

}  // namespace

// The inventory put's body and the single get's reply are the rule itself.
template <>
Result<std::string> EncodeJson(const PutBucketInventoryArgs& record) {
  return encodeTop(record.Rule);
}
template <>
Error DecodeJson(std::string_view text, PutBucketInventoryArgs* record) {
  return decodeTop(text, &record->Rule);
}

template <class T>
Result<std::string> EncodeJson(const T& record) {
  return encodeTop(record);
}

template <class T>
Error DecodeJson(std::string_view text, T* record) {
  return decodeTop(text, record);
}

std::string QuoteJsonString(std::string_view text) {
  std::string out;
  writeString(out, text);
  return out;
}

#define TARNWELL_BUCKET_JSON(T)                                   \
  template Result<std::string> EncodeJson<T>(const T& record); \
  template Error DecodeJson<T>(std::string_view text, T* record);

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
