/*
 * Turns calls that delete, restore, link, tag or set access on objects into HTTP requests. A
 * function checks its arguments, puts its own headers, parameters or body on a fresh RukRequest,
 * then passes it to sendOn, which adds the address and method, sends it and closes the reply's
 * body. DeleteMultipleObjects and GetObjectTag need the reply's text, so they call internal::send
 * themselves and see to the body on their own. The two body builders give the JSON for multiple
 * deletion and for tags.
 */
#include "services/ruk/api/object_attrs.h"

#include <nlohmann/json.hpp>

#include "jex/errors.h"
#include "services/ruk/api/internal.h"

namespace tarnwell::ruk::api {
namespace {

using Json = nlohmann::ordered_json;

// The request shape of a body-less request on an object: URI, method, sub-resource, send.
Error sendOn(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext* ctx,
             const char* method, const std::string& bucket, const std::string& object,
             const char* subResource, const std::vector<Option>& options) {
  // What the caller set on req beforehand goes out with the request: DeleteObject relies on this
  // for versionId, PutObjectAcl and PutObjectTag for their bodies.
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod(method);
  req.SetBucket(bucket);
  // The parameter has a name and no value. Callers without a sub-resource pass "", not null, since
  // the pointer is read here.
  if (*subResource) req.SetParam(subResource, "");
  Error err = internal::send(cli, req, resp, ctx, options);
  // Only the body is finished with; resp belongs to the caller, and GetObjectSymlink still reads
  // its headers after this.
  if (!err) internal::closeBody(resp);
  return err;
}

// id="a",id="b"
std::string grantHeader(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += "id=\"" + id + "\"";
  }
  return out;
}

}  // namespace

std::string DeleteMultipleObjectsBody(const DeleteMultipleObjectsArgs& args) {
  // Starting from an explicit array makes an empty list come out as {"objects":[]}; a default Json
  // would be written as null.
  Json objects = Json::array();
  for (const auto& o : args.Objects) objects.push_back(Json{{"key", o.Key}});
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD in the text; the
  // default handler would throw from dump.
  return Json{{"objects", std::move(objects)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One set with the tag a=1 gives {"tagSet":[{"tagInfo":[{"key":"a","value":"1"}]}]}. Tags are
// written as a list of pairs in the order given, repeated keys included, whereas GetObjectTag
// reads tagInfo as one object of key to value, so the two forms are not interchangeable.
std::string PutObjectTagBody(const PutObjectTagArgs& args) {
  Json sets = Json::array();
  for (const auto& set : args.ObjectTags) {
    Json info = Json::array();
    for (const auto& tag : set.TagInfo)
      info.push_back(Json{{"key", tag.Key}, {"value", tag.Value}});
    sets.push_back(Json{{"tagInfo", std::move(info)}});
  }
  return Json{{"tagSet", std::move(sets)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Error DeleteObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const std::string& versionId, const RukContext* ctx,
                   const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  if (!versionId.empty()) req.SetParam("versionId", versionId);
  return sendOn(cli, req, resp, ctx, "DELETE", bucket, object, "", options);
}

tarnwell::Result<std::shared_ptr<DeleteMultipleObjectsResult>> DeleteMultipleObjects(
    jex::Client& cli, const std::string& bucket, const std::shared_ptr<jex::Body>& body,
    const RukContext* ctx, const std::vector<Option>& options) {
  if (!body) {
    return {nullptr, jex::NewJexClientError("DeleteMultipleObjects body should not be emtpy")};
  }
  RukRequest req;
  RukResponse resp;
  req.SetUri(getBucketUri(bucket));
  req.SetMethod("POST");
  req.SetBucket(bucket);
  req.SetParam("delete", "");
  req.SetHeader("Content-Type", "application/json; charset=utf-8");
  req.SetBody(body);
  // sendOn would not do here: it addresses an object, not the bucket, and closes the body before
  // the error list could be read.
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<DeleteMultipleObjectsResult>();
  // DecodeReply answers empty text with io::EOF_, so a reply without content is settled here as
  // success with an empty Errors list. The body is closed here because readReply is not reached.
  if (resp.Header("Content-Length") == "0") {
    internal::closeBody(resp);
    return {std::move(result), {}};
  }
  if (Error jerr = internal::readReply(resp, result.get())) return {nullptr, jerr};
  return {std::move(result), {}};
}

Error PutObjectAcl(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const std::string& cannedAcl, const std::shared_ptr<jex::Body>& aclBody,
                   const std::vector<std::string>& grantReadIds,
                   const std::vector<std::string>& grantFullControlIds, const RukContext* ctx,
                   const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  // Counts the ways given, so that none and several are both refused before sending: a canned ACL
  // with read grants makes 2. A body counts by its pointer alone, whatever it holds.
  int methods = 0;
  if (!cannedAcl.empty()) ++methods;
  if (!grantReadIds.empty()) ++methods;
  if (!grantFullControlIds.empty()) ++methods;
  if (aclBody) ++methods;
  if (methods != 1) {
    return jex::NewJexClientError("RUK only support one acl setting method at the same time");
  }
  // A canned ACL the service does not know would leave a request that sets nothing.
  if (!cannedAcl.empty() && !validCannedAcl(cannedAcl)) {
    return jex::NewJexClientError("invalid canned acl value: " + cannedAcl);
  }
  // Since the count was 1, just one of the four settings below reaches the request.
  if (!cannedAcl.empty()) req.SetHeader("x-jex-acl", cannedAcl);
  if (!grantReadIds.empty()) req.SetHeader("x-jex-grant-read", grantHeader(grantReadIds));
  if (!grantFullControlIds.empty()) {
    req.SetHeader("x-jex-grant-full-control", grantHeader(grantFullControlIds));
  }
  if (aclBody) {
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
    req.SetBody(aclBody);
  }
  return sendOn(cli, req, resp, ctx, "PUT", bucket, object, "acl", options);
}

// The "acl" sub-resource is what limits this DELETE to the access list; without it the request
// would be the one DeleteObject sends for the object itself.
Error DeleteObjectAcl(jex::Client& cli, const std::string& bucket, const std::string& object,
                      const RukContext* ctx, const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  return sendOn(cli, req, resp, ctx, "DELETE", bucket, object, "acl", options);
}

Error RestoreObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                    const std::string& restoreTier, int restoreDays, const RukContext* ctx,
                    const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  // Days go out as decimal text, 7 as "7"; neither they nor the tier are checked before sending.
  req.SetHeader("x-jex-restore-days", std::to_string(restoreDays));
  req.SetHeader("x-jex-restore-tier", restoreTier);
  return sendOn(cli, req, resp, ctx, "POST", bucket, object, "restore", options);
}

Error PutObjectSymlink(jex::Client& cli, const std::string& bucket, const std::string& target,
                       const std::string& symlinkKey, const PutSymlinkArgs* args,
                       const RukContext* ctx, const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  // Without args the link carries just its target. A refused value in args returns before anything
  // is sent.
  if (args) {
    const std::string& fo = args->ForbidOverwrite;
    if (!fo.empty()) {
      if (!VALID_FORBID_OVERWRITE.count(fo)) {
        return jex::NewJexClientError("invalid forbid overwrite val," + fo);
      }
      req.SetHeader("x-jex-forbid-overwrite", fo);
    }
    const std::string& sc = args->StorageClass;
    if (!sc.empty()) {
      if (!VALID_STORAGE_CLASS_TYPE.count(sc)) {
        return jex::NewJexClientError("invalid storage class val," + sc);
      }
      // Refused for links even if the set of valid storage classes contains it, hence a test and
      // message of its own.
      if (sc == "ARCHIVE") return jex::NewJexClientError("archive storage class not support");
      req.SetHeader("x-jex-storage-class", sc);
    }
    if (Error err = setUserMetadata(req, &args->UserMeta)) return err;
    if (!args->SymlinkBucket.empty()) req.SetHeader("x-jex-symlink-bucket", args->SymlinkBucket);
    if (!args->ContentType.empty()) req.SetHeader("Content-Type", args->ContentType);
  }
  req.SetHeader("x-jex-symlink-target", target);
  // The link's own key forms the URI, while the target travels only in a header; swapping these
  // two strings would still compile and create the link at the wrong key.
  return sendOn(cli, req, resp, ctx, "PUT", bucket, symlinkKey, "symlink", options);
}

tarnwell::Result<std::string> GetObjectSymlink(jex::Client& cli, const std::string& bucket,
                                               const std::string& symlinkKey, const RukContext* ctx,
                                               const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  if (Error err = sendOn(cli, req, resp, ctx, "GET", bucket, symlinkKey, "symlink", options)) {
    return {"", err};
  }
  std::string target = resp.Header("x-jex-symlink-target");
  std::string targetBucket = resp.Header("x-jex-symlink-bucket");
  if (!targetBucket.empty()) return {"ruk://" + targetBucket + "/" + target, {}};
  return {target, {}};
}

Error PutObjectTag(jex::Client& cli, const std::string& bucket, const std::string& object,
                   const PutObjectTagArgs& args, const RukContext* ctx,
                   const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  // The body is built first, so a failure there ends the call with no request made.
  auto [body, berr] = jex::NewBodyFromString(PutObjectTagBody(args));
  if (berr) return berr;
  req.SetBody(body);
  return sendOn(cli, req, resp, ctx, "PUT", bucket, object, "tagging", options);
}

tarnwell::Result<TagTable> GetObjectTag(jex::Client& cli, const std::string& bucket,
                                        const std::string& object, const RukContext* ctx,
                                        const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("GET");
  req.SetBucket(bucket);
  req.SetParam("tagging", "");
  // Sent without sendOn, which would close the body before the tags are read.
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {{}, err};
  auto stream = resp.Body();
  if (!stream) return {{}, {}};
  // The read is bounded by kMaxJsonReplyBytes, and the stream is closed before rerr is looked at,
  // so a failed read closes it too.
  auto [text, rerr] = io::ReadAllLimit(*stream, jex::kMaxJsonReplyBytes, "reply");
  (void)stream->Close();
  if (rerr) return {{}, rerr};
  // Must come before DecodeReply, which would turn empty text into io::EOF_; text of white space
  // alone still ends in that error.
  if (text.empty()) return {{}, {}};
  GetObjectTagResult result;
  if (Error err = DecodeReply(text, &result)) return {{}, err};
  if (result.TagSets.empty()) return {{}, {}};
  return {std::move(result.TagSets.front().TagInfo), {}};
}

// As with the access list, the "tagging" sub-resource keeps this DELETE from addressing the object
// itself.
Error DeleteObjectTag(jex::Client& cli, const std::string& bucket, const std::string& object,
                      const RukContext* ctx, const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  return sendOn(cli, req, resp, ctx, "DELETE", bucket, object, "tagging", options);
}

}  // namespace tarnwell::ruk::api
