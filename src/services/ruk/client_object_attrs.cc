// The object operations of Client that change or remove what belongs to an object: deletions of
// one or many objects, ACL writes, restores, symlinks and tags.
#include "base/errors.h"
#include "base/utf8.h"
#include "services/ruk/client.h"

namespace tarnwell::ruk {
namespace {

using BodyPtr = std::shared_ptr<jex::Body>;
using DeleteResult = Result<std::shared_ptr<api::DeleteMultipleObjectsResult>>;
using Options = Client::Options;

// The JSON writer puts U+FFFD in place of a byte that is not UTF-8, so such a key would name
// another object: it is refused before anything is sent.
Error keysAreText(const api::DeleteMultipleObjectsArgs& list) {
  // Stops at the first bad key and names it; an empty list passes, so emptiness has to be refused
  // elsewhere.
  for (const auto& o : list.Objects) {
    // The keys "a\xFF" and "a\xFE" would both be written as "a" followed by U+FFFD, so two
    // different objects would turn into one third name. %q quotes the key so that odd bytes stay
    // visible in the message.
    if (!utf8::Valid(o.Key)) return errors::Errorf("json: the key %q is not valid UTF-8", o.Key);
  }
  return {};
}

// Shared end of the multiple deletions. It accepts a body together with its build error, so the
// callers can pass a builder's result straight in without testing it.
DeleteResult deleteListed(Client& c, const std::string& bucket, const jex::BodyResult& built,
                          const Options& options) {
  // Tested before the context is made, so a body that failed to build is never sent as a deletion
  // list.
  if (built.err) return {nullptr, built.err};
  RukContext ctx = c.NewRukContext();
  return api::DeleteMultipleObjects(c, bucket, built.value, &ctx, options);
}

// Exactly one ACL method goes to the request function, which refuses anything else.
struct AclMethod {
  // Empty when another method is in use.
  std::string canned;
  // Null unless the ACL is written as a document.
  BodyPtr body;
  // The field order matters, because the writers fill this struct by position. This list and the
  // next have the same type, so swapping them would still compile and would grant full control
  // where read was meant.
  std::vector<std::string> readIds;
  std::vector<std::string> fullControlIds;
};

// Unpacks the struct into the separate arguments of the request function, so each ACL writer below
// has only to fill one field.
Error writeAcl(Client& c, const std::string& bucket, const std::string& object, const AclMethod& m,
               const Options& options) {
  RukContext ctx = c.NewRukContext();
  return api::PutObjectAcl(c, bucket, object, m.canned, m.body, m.readIds, m.fullControlIds, &ctx,
                           options);
}

// Step in front of writeAcl for ACL documents that have to be built first. A build error is
// returned as it is, before the null body could be mistaken for an unused method.
Error writeAclBody(Client& c, const std::string& bucket, const std::string& object,
                   const jex::BodyResult& built, const Options& options) {
  if (built.err) return built.err;
  return writeAcl(c, bucket, object, {"", built.value, {}, {}}, options);
}

}  // namespace

// ---- deletion

Error Client::DeleteObject(const std::string& bucket, const std::string& object,
                           const Options& options) {
  // An empty version id stands for no particular version, and the versioned method does the work.
  return DeleteObjectVersion(bucket, object, "", options);
}

// The version id is passed on as given, empty included, which is what DeleteObject relies on.
Error Client::DeleteObjectVersion(const std::string& bucket, const std::string& object,
                                  const std::string& versionId, const Options& options) {
  RukContext ctx = NewRukContext();
  return api::DeleteObject(*this, bucket, object, versionId, &ctx, options);
}

// Pairs the caller's body with an empty error so that it looks like a successful build. The
// content is not parsed, so the key check of the struct variant does not apply to it.
DeleteResult Client::DeleteMultipleObjects(const std::string& bucket,
                                           const BodyPtr& objectListStream,
                                           const Options& options) {
  return deleteListed(*this, bucket, {objectListStream, {}}, options);
}

// The string is taken as finished JSON and moved into the body; its keys are not checked here
// either.
DeleteResult Client::DeleteMultipleObjectsFromString(const std::string& bucket,
                                                     std::string objectListString,
                                                     const Options& options) {
  return deleteListed(*this, bucket, jex::NewBodyFromString(std::move(objectListString)), options);
}

// Here the keys are still separate strings, so they can be checked before they become JSON. Once
// the body is written, a replaced byte could no longer be told from a genuine U+FFFD.
DeleteResult Client::DeleteMultipleObjectsFromStruct(
    const std::string& bucket, const api::DeleteMultipleObjectsArgs& objectListStruct,
    const Options& options) {
  if (Error err = keysAreText(objectListStruct)) return {nullptr, err};
  return deleteListed(*this, bucket,
                      jex::NewBodyFromBytes(api::DeleteMultipleObjectsBody(objectListStruct)),
                      options);
}

DeleteResult Client::DeleteMultipleObjectsFromKeyList(const std::string& bucket,
                                                      const std::vector<std::string>& keyList,
                                                      const Options& options) {
  // Refused locally, since keysAreText would let an empty list through and a request without keys
  // would go out.
  if (keyList.empty()) return {nullptr, errors::New("the key list to be deleted is empty")};
  api::DeleteMultipleObjectsArgs args;
  args.Objects.reserve(keyList.size());
  // Sets only the key of each entry. Order and duplicates are kept: "a", "b", "a" gives three
  // entries.
  for (const auto& key : keyList) args.Objects.push_back({key});
  // Going through the struct variant brings the UTF-8 check along, so one bad key stops the
  // deletion of the whole list.
  return DeleteMultipleObjectsFromStruct(bucket, args, options);
}

// ---- ACL writes

Error Client::PutObjectAcl(const std::string& bucket, const std::string& object,
                           const BodyPtr& aclBody, const Options& options) {
  // Fills only the body. A null body leaves no method set, which the request function then
  // refuses.
  return writeAcl(*this, bucket, object, {"", aclBody, {}, {}}, options);
}

// Fills only the canned name, with no check of its spelling at this level.
Error Client::PutObjectAclFromCanned(const std::string& bucket, const std::string& object,
                                     const std::string& cannedAcl, const Options& options) {
  return writeAcl(*this, bucket, object, {cannedAcl, nullptr, {}, {}}, options);
}

// The ids go in the third position, the read list. There is no options parameter, so default
// options are sent.
Error Client::PutObjectAclGrantRead(const std::string& bucket, const std::string& object,
                                    const std::vector<std::string>& ids) {
  return writeAcl(*this, bucket, object, {"", nullptr, ids, {}}, {});
}

// The ids go in the fourth position and the read list stays empty; compare with the method above
// before touching either.
Error Client::PutObjectAclGrantFullControl(const std::string& bucket, const std::string& object,
                                           const std::vector<std::string>& ids) {
  return writeAcl(*this, bucket, object, {"", nullptr, {}, ids}, {});
}

// A file that cannot be read surfaces as the build error, and the ACL is left as it was.
Error Client::PutObjectAclFromFile(const std::string& bucket, const std::string& object,
                                   const std::string& aclFile, const Options& options) {
  return writeAclBody(*this, bucket, object, jex::NewBodyFromFile(aclFile), options);
}

// The text is moved into the body and sent without being parsed.
Error Client::PutObjectAclFromString(const std::string& bucket, const std::string& object,
                                     std::string aclString, const Options& options) {
  return writeAclBody(*this, bucket, object, jex::NewBodyFromString(std::move(aclString)), options);
}

// Serialises the struct first, then joins the same path as the file and string variants.
Error Client::PutObjectAclFromStruct(const std::string& bucket, const std::string& object,
                                     const api::PutObjectAclArgs& aclObj, const Options& options) {
  return writeAclBody(*this, bucket, object, jex::NewBodyFromBytes(api::PutObjectAclBody(aclObj)),
                      options);
}

// Does not pass through writeAcl, as a removal has no ACL method to choose.
Error Client::DeleteObjectAcl(const std::string& bucket, const std::string& object,
                              const Options& options) {
  RukContext ctx = NewRukContext();
  return api::DeleteObjectAcl(*this, bucket, object, &ctx, options);
}

// ---- restore

Error Client::RestoreObject(const std::string& bucket, const std::string& object, int restoreDays,
                            const std::string& restoreTier, const Options& options) {
  // Tested before the days, so when both are wrong the tier is what gets reported. The tier must
  // match an entry of the set exactly.
  if (!api::VALID_RESTORE_TIER.count(restoreTier)) return errors::New("invalid restore tier");
  // Zero and negative values are refused; 1 is the smallest accepted value, and no upper limit is
  // set here.
  if (restoreDays <= 0) return errors::New("invalid restore days");
  RukContext ctx = NewRukContext();
  // The request function takes the tier before the days, the reverse of this method's own
  // parameters.
  return api::RestoreObject(*this, bucket, object, restoreTier, restoreDays, &ctx, options);
}

// ---- symlinks

Error Client::PutSymlink(const std::string& bucket, const std::string& object,
                         const std::string& symlinkKey, const api::PutSymlinkArgs* symlinkArgs,
                         const Options& options) {
  RukContext ctx = NewRukContext();
  // The args are optional: a null pointer is passed on as null.
  return api::PutObjectSymlink(*this, bucket, object, symlinkKey, symlinkArgs, &ctx, options);
}

// Returns the symlink data as a plain string, so test the error first: the string alone does not
// tell a failure.
Result<std::string> Client::GetSymlink(const std::string& bucket, const std::string& object,
                                       const Options& options) {
  RukContext ctx = NewRukContext();
  return api::GetObjectSymlink(*this, bucket, object, &ctx, options);
}

// ---- tags

Error Client::PutObjectTag(const std::string& bucket, const std::string& object,
                           const api::PutObjectTagArgs& putObjectTagArgs, const Options& options) {
  RukContext ctx = NewRukContext();
  // The tags are passed by reference without checks on their number or content at this level.
  return api::PutObjectTag(*this, bucket, object, putObjectTagArgs, &ctx, options);
}

// The tag table comes back by value, so there is no pointer to test, only the error.
Result<api::TagTable> Client::GetObjectTag(const std::string& bucket, const std::string& object,
                                           const Options& options) {
  RukContext ctx = NewRukContext();
  return api::GetObjectTag(*this, bucket, object, &ctx, options);
}

// Takes no tag names, so single tags cannot be picked out for removal through this method.
Error Client::DeleteObjectTag(const std::string& bucket, const std::string& object,
                              const Options& options) {
  RukContext ctx = NewRukContext();
  return api::DeleteObjectTag(*this, bucket, object, &ctx, options);
}

}  // namespace tarnwell::ruk
