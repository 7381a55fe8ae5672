// The records of the bucket-level and account-level requests of the object storage client:
// bucket and object listings, bucket creation, ACL, logging, lifecycle, storage class,
// replication, encryption, static website, CORS, copyright protection, trash, notification,
// mirroring, tags, versioning, inventory, quota, request payment, object lock, user quota and
// share links. Each field's JSON key is in the comment; "omitted when empty" marks the fields the
// writer leaves out when they are empty, zero or false. Nested records held by value are always
// written; lists that are empty are written as null (the service reads an absent list so).
// The JSON forms themselves are in bucket_json.h.
//
// Plain values: a record belongs to whoever holds it; the request functions only read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/ruk/api/multipart.h"  // OwnerType, PrefixType: shared with the upload listings
#include "services/ruk/api/object.h"

namespace tarnwell::ruk::api {

// ---- buckets and listings

struct PutBucketArgs {
  std::string TagList;         // never in the body: header "x-jex-tag-list" when not empty
  bool EnableMultiAz = false;  // "enableMultiAz"
  std::string LccLocation;     // "lccLocation", omitted when empty
  bool EnableDedicated = false;  // "enableDedicated", omitted when false
};

struct BucketSummaryType {
  std::string Name;          // "name"
  std::string Location;      // "location"
  std::string CreationDate;  // "creationDate"
  std::string LccLocation;   // "lccLocation"
  bool EnableDedicated = false;  // "enableDedicated"
  bool EnableMultiAz = false;    // "enableMultiAz"
};

struct ListBucketsResult {
  OwnerType Owner;                         // "owner"
  std::vector<BucketSummaryType> Buckets;  // "buckets"
};

// Query arguments of the listings; never written as JSON.
struct ListObjectsArgs {
  std::string Delimiter;
  std::string Marker;
  int64_t MaxKeys = 0;  // 0: the service's page of 1000
  std::string Prefix;
  std::string VersionIdMarker;  // object-version listings only
};

struct ObjectSummaryType {
  std::string Key;           // "key"
  std::string LastModified;  // "lastModified"
  std::string ETag;          // "eTag"
  int64_t Size = 0;          // "size"
  std::string StorageClass;  // "storageClass"
  OwnerType Owner;           // "owner"
  std::string VersionId;     // "versionId"
  bool IsLatest = false;     // "isLatest"
  bool DeleteMarker = false;  // "deleteMarker"
};

struct ListObjectsResult {
  std::string Name;                         // "name"
  std::string Prefix;                       // "prefix"
  std::string Delimiter;                    // "delimiter"
  std::string Marker;                       // "marker"
  std::string NextMarker;                   // "nextMarker"
  std::string NextVersionidMarker;          // "nextVersionidMarker"
  int64_t MaxKeys = 0;                      // "maxKeys"
  bool IsTruncated = false;                 // "isTruncated"
  std::vector<ObjectSummaryType> Contents;  // "contents"
  std::vector<PrefixType> CommonPrefixes;   // "commonPrefixes"
};

struct LocationType {
  std::string LocationConstraint;  // "locationConstraint"
};

// ---- ACL, logging, lifecycle, storage class, replication, encryption, website, CORS

struct PutBucketAclArgs {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
};

struct AclOwnerType {
  std::string Id;  // "id"
};

struct GetBucketAclResult {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
  AclOwnerType Owner;                        // "owner"
};

struct PutBucketLoggingArgs {
  std::string TargetBucket;  // "targetBucket"
  std::string TargetPrefix;  // "targetPrefix"
};

struct GetBucketLoggingResult {
  std::string Status;        // "status"
  std::string TargetBucket;  // "targetBucket"
  std::string TargetPrefix;  // "targetPrefix"
};

struct LifecycleConditionTimeType {
  std::string DateGreaterThan;  // "dateGreaterThan"
};

struct LifecycleObjectSizeType {
  int64_t MinSize = 0;  // "minSize"
  int64_t MaxSize = 0;  // "maxSize"
};

struct LifecycleConditionType {
  LifecycleConditionTimeType Time;        // "time"
  LifecycleObjectSizeType ObjectSize;     // "objectSize"
  std::map<std::string, std::string> Tag;  // "tag"
};

struct LifecycleActionType {
  std::string Name;          // "name"
  std::string StorageClass;  // "storageClass"
};

struct lifecycleNotRule {
  std::string Resource;                    // "resource"
  std::map<std::string, std::string> Tag;  // "tag"
};

struct LifecycleRuleType {
  std::string Id;                         // "id"
  std::string Status;                     // "status"
  std::vector<std::string> Resource;      // "resource"
  LifecycleConditionType Condition;       // "condition"
  LifecycleActionType Action;             // "action"
  std::string ExpiredObjectDeleteMarker;  // "ExpiredObjectDeleteMarker"
  lifecycleNotRule Not;                   // "not"
};

struct GetBucketLifecycleResult {
  std::vector<LifecycleRuleType> Rule;  // "rule"
};

struct StorageClassType {
  std::string StorageClass;  // "storageClass"
};

struct BucketEncryptionType {
  std::string EncryptionAlgorithm;  // "encryptionAlgorithm"
};

struct BucketReplicationDescriptor {
  std::string Bucket;        // "bucket", omitted when empty
  std::string StorageClass;  // "storageClass", omitted when empty
  std::string Prefix;        // "prefix", omitted when empty
};

// One replication rule: the request body of a put, the result of a get, an entry of a listing.
struct BucketReplicationType {
  std::string Id;                                           // "id"
  std::string Status;                                       // "status"
  std::vector<std::string> Resource;                        // "resource"
  std::vector<std::string> NotIncludeResource;              // "notIncludeResource", omitted
  std::string ReplicateDeletes;                             // "replicateDeletes"
  std::optional<BucketReplicationDescriptor> Destination;   // "destination", omitted when absent
  std::optional<BucketReplicationDescriptor> ReplicateHistory;  // "replicateHistory", likewise
  int64_t CreateTime = 0;                                   // "createTime"
  std::string DestRegion;                                   // "destRegion"
};
using PutBucketReplicationArgs = BucketReplicationType;
using GetBucketReplicationResult = BucketReplicationType;

struct ListBucketReplicationResult {
  std::vector<BucketReplicationType> Rules;  // "rules"
};

struct GetBucketReplicationProgressResult {
  std::string Status;                     // "status"
  double HistoryReplicationPercent = 0;   // "historyReplicationPercent"
  std::string LatestReplicationTime;      // "latestReplicationTime"
};

struct PutBucketStaticWebsiteArgs {
  std::string Index;     // "index"
  std::string NotFound;  // "notFound"
};
using GetBucketStaticWebsiteResult = PutBucketStaticWebsiteArgs;

struct BucketCORSType {
  std::vector<std::string> AllowedOrigins;        // "allowedOrigins"
  std::vector<std::string> AllowedMethods;        // "allowedMethods"
  std::vector<std::string> AllowedHeaders;        // "allowedHeaders", omitted when empty
  std::vector<std::string> AllowedExposeHeaders;  // "allowedExposeHeaders", omitted when empty
  int64_t MaxAgeSeconds = 0;                      // "maxAgeSeconds", omitted when 0
};

struct PutBucketCorsArgs {
  std::vector<BucketCORSType> CorsConfiguration;  // "corsConfiguration"
};
using GetBucketCorsResult = PutBucketCorsArgs;

// ---- copyright protection, trash, notification, mirroring, tags, versioning, inventory,
// quota, request payment

struct CopyrightProtectionType {
  std::vector<std::string> Resource;  // "resource"
};

struct PutBucketTrashReq {
  std::string TrashDir;  // "trashDir"
};

struct GetBucketTrashResult {
  std::string TrashDir;  // "trashDir"
};

struct EncryptionKey {
  std::string Key;  // "key"
};

struct PutBucketNotificationAppsSt {
  std::string Id;        // "id"
  std::string EventUrl;  // "eventUrl"
  std::string XVars;     // "xVars"
  std::string Cfc;       // "cfc"
  std::string XParams;   // "xParams"
};

struct NotificationContentTypeSt {
  std::vector<std::string> Extensions;  // "extensions", omitted when empty
  std::vector<std::string> MimeTypes;   // "mimeTypes", omitted when empty
};

struct NotificationQuotaSt {
  int64_t QuotaDay = 0;  // "quotaDay", omitted when 0
  double QuotaSec = 0;   // "quotaSec", omitted when 0; must be finite to be written
};

struct PutBucketNotificationSt {
  std::string Id;                                 // "id"
  std::string Name;                               // "name"
  std::string AppId;                              // "appId"
  std::string Status;                             // "status"
  EncryptionKey Encryption;                       // "encryption"
  std::vector<std::string> Resources;             // "resources"
  std::vector<std::string> Events;                // "events"
  std::vector<PutBucketNotificationAppsSt> Apps;  // "apps"
  NotificationContentTypeSt ContentType;          // "contentType"
  NotificationQuotaSt Quota;                      // "quota"
};

struct PutBucketNotificationReq {
  std::vector<PutBucketNotificationSt> Notifications;  // "notifications"
};

struct HeaderPair {
  std::string HeaderName;   // "headerName"
  std::string HeaderValue;  // "headerValue"
};

struct MirrorConfigurationRule {
  std::string Prefix;                      // "prefix", omitted when empty
  std::string SourceUrl;                   // "sourceUrl"
  bool PassQueryString = false;            // "passQuerystring"
  std::string Mode;                        // "mode"
  std::string StorageClass;                // "storageClass"
  std::vector<std::string> PassHeaders;    // "passHeaders"
  std::vector<std::string> IgnoreHeaders;  // "ignoreHeaders"
  std::vector<HeaderPair> CustomHeaders;   // "customHeaders"
  std::string BackSourceUrl;               // "backSourceUrl"
  std::string Resource;                    // "resource"
  std::string Suffix;                      // "suffix"
  std::string FixedKey;                    // "fixedKey"
  std::string PrefixReplace;               // "prefixReplace"
  std::string Version;                     // "version"
};

struct PutBucketMirrorArgs {
  std::vector<MirrorConfigurationRule> BucketMirroringConfiguration;  // same key
};

// Tags are put with one pair of keys and read back with another.
struct Tag {
  std::string TagKey;    // "tagKey"
  std::string TagValue;  // "tagValue"
};

struct PutBucketTagArgs {
  std::vector<Tag> Tags;  // "tags"
};

struct BucketTag {
  std::string TagKey;    // "tag_key"
  std::string TagValue;  // "tag_value"
};

struct GetBucketTagResult {
  std::vector<BucketTag> Tags;  // "tag"
};

struct BucketVersioningArgs {
  std::string Status;  // "status"
};

struct InventoryDestination {
  std::string TargetBucket;  // "targetBucket"
  std::string TargetPrefix;  // "targetPrefix", omitted when empty
  std::string Format;        // "format"
};

struct BucketInventoryRule {
  std::string Id;                     // "id"
  std::string Status;                 // "status"
  std::vector<std::string> Resource;  // "resource"
  std::string Schedule;               // "schedule"
  InventoryDestination Destination;   // "destination"
  int64_t MonthlyDate = 0;            // "monthlyDate", omitted when 0
  std::string IncObjectVersions;      // "includedObjectVersions", omitted when empty
};

// The rule has no key of its own: it is the whole body, and the whole reply of a single get.
struct PutBucketInventoryArgs {
  BucketInventoryRule Rule;
};

struct ListBucketInventoryResult {
  std::vector<BucketInventoryRule> RuleList;  // "inventoryRuleList"
};

struct BucketQuotaArgs {
  int64_t MaxObjectCount = 0;        // "maxObjectCount"
  int64_t MaxCapacityMegaBytes = 0;  // "maxCapacityMegaBytes"
};

struct RequestPaymentArgs {
  std::string RequestPayment;  // "requestPayment"
};

// ---- object lock, user quota, share links

struct InitBucketObjectLockArgs {
  int64_t RetentionDays = 0;  // "RetentionDays"
};

struct ExtendBucketObjectLockArgs {
  int64_t ExtendRetentionDays = 0;  // "extendRetentionDays"
};

struct BucketObjectLockResult {
  std::string LockStatus;      // "lockStatus"
  int64_t CreateDate = 0;      // "createDate"
  int64_t ExpirationDate = 0;  // "expirationDate"
  int64_t RetentionDays = 0;   // "retentionDays"
};

struct UserQuotaArgs {
  int64_t MaxBucketCount = 0;        // "maxBucketCount"
  int64_t MaxCapacityMegaBytes = 0;  // "maxCapacityMegaBytes"
};

struct RukShareLinkArgs {
  std::string Bucket;           // "bucket"
  std::string Endpoint;         // "endpoint"
  std::string Prefix;           // "prefix"
  std::string ShareCode;        // "shareCode"
  int64_t DurationSeconds = 0;  // "durationSeconds"
};

struct RukShareResBody {
  std::string ShareUrl;        // "shareUrl"
  int64_t LinkExpireTime = 0;  // "linkExpireTime"
  std::string ShareCode;       // "shareCode"
};

}  // namespace tarnwell::ruk::api
