// Requests that change or remove what belongs to an object without moving its content: single
// and multiple deletion, writing and deleting its access control list (reading it is
// GetObjectAcl), restoring an archived object, symbolic links, and object tags.
//
// Thread-safety: the functions keep no state; records, bodies and results belong to one call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct DeleteObjectArgs {
  std::string Key;  // "key"
};
struct DeleteMultipleObjectsArgs {
  std::vector<DeleteObjectArgs> Objects;  // "objects"
};
// {"objects":[{"key":...},...]} in list order, compact.
std::string DeleteMultipleObjectsBody(const DeleteMultipleObjectsArgs& args);

struct DeleteObjectResult {
  std::string Key;      // "key"
  std::string Code;     // "code"
  std::string Message;  // "message"
};
// One entry for each object the service did not delete.
struct DeleteMultipleObjectsResult {
  std::vector<DeleteObjectResult> Errors;  // "errors"
};
// Read as DecodeReply in object.h says.
Error DecodeReply(std::string_view text, DeleteMultipleObjectsResult* r);

struct PutObjectAclArgs {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
};
// The JSON of an ACL body, compact, the grants as GetObjectAcl reads them: "grantee" and
// "permission" always (null when empty), the condition and its "referer", "currentTime" and
// "userAgent" always as objects, every other member only when set; texts in the plain escapes.
std::string PutObjectAclBody(const PutObjectAclArgs& args);

struct PutSymlinkArgs {
  std::string ForbidOverwrite;  // "true", "false" or empty
  std::string StorageClass;
  std::map<std::string, std::string> UserMeta;
  std::string SymlinkBucket;  // the target lies in that bucket
  std::string ContentType;    // the link's own content type
};

struct ObjectTag {
  std::string Key;    // "key"
  std::string Value;  // "value"
};
struct ObjectTags {
  std::vector<ObjectTag> TagInfo;  // "tagInfo"
};
struct PutObjectTagArgs {
  std::vector<api::ObjectTags> ObjectTags;  // "tagSet"
};
std::string PutObjectTagBody(const PutObjectTagArgs& args);

// A tag table: key -> value. A value the service sends as JSON text is the text itself; any other
// JSON value is its compact JSON text.
using TagTable = std::map<std::string, std::string>;
struct TagSet {
  TagTable TagInfo;  // "tagInfo"
};
struct GetObjectTagResult {
  std::string Code;             // "code"
  std::string Message;          // "message"
  std::vector<TagSet> TagSets;  // "tagSet"
};
// Read as DecodeReply in object.h says.
Error DecodeReply(std::string_view text, GetObjectTagResult* r);

// versionId empty: the current object.
Error DeleteObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const std::string& versionId, const RukContext* ctx,
                   const std::vector<Option>& options = {});

// body: the JSON key list (required). A reply of "Content-Length" 0 means every object went.
tarnwell::Result<std::shared_ptr<DeleteMultipleObjectsResult>> DeleteMultipleObjects(
    jex::Client& cli, const std::string& bucket, const std::shared_ptr<jex::Body>& body,
    const RukContext* ctx, const std::vector<Option>& options = {});

// Exactly one ACL method: the canned ACL, the read grants, the full-control grants or the body.
Error PutObjectAcl(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const std::string& cannedAcl, const std::shared_ptr<jex::Body>& aclBody,
                   const std::vector<std::string>& grantReadIds,
                   const std::vector<std::string>& grantFullControlIds, const RukContext* ctx,
                   const std::vector<Option>& options = {});

Error DeleteObjectAcl(jex::Client& cli, const std::string& bucket, const std::string& object,
                      const RukContext* ctx, const std::vector<Option>& options = {});

Error RestoreObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                    const std::string& restoreTier, int restoreDays, const RukContext* ctx,
                    const std::vector<Option>& options = {});

// A link under symlinkKey to the object target (in the link's bucket unless args names another).
Error PutObjectSymlink(jex::Client& cli, const std::string& bucket, const std::string& target,
                       const std::string& symlinkKey, const PutSymlinkArgs* args,
                       const RukContext* ctx, const std::vector<Option>& options = {});

// The target key, or "ruk://" + bucket + "/" + key when the target lies in another bucket.
tarnwell::Result<std::string> GetObjectSymlink(jex::Client& cli, const std::string& bucket,
                                               const std::string& symlinkKey, const RukContext* ctx,
                                               const std::vector<Option>& options = {});

Error PutObjectTag(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const PutObjectTagArgs& args, const RukContext* ctx,
                   const std::vector<Option>& options = {});

// The first tag set of the reply; empty for an empty reply or one without tag sets.
tarnwell::Result<TagTable> GetObjectTag(jex::Client& cli, const std::string& bucket,
                                        const std::string& object, const RukContext* ctx,
                                        const std::vector<Option>& options = {});

Error DeleteObjectTag(jex::Client& cli, const std::string& bucket, const std::string& object,
                      const RukContext* ctx, const std::vector<Option>& options = {});

}  // namespace tarnwell::ruk::api
