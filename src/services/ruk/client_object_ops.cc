// The object operations of Client that move or produce content beyond a plain put and get: form
// uploads, presigned URLs, the preflight, copies, the steered get, selects, fetches and appends.
#include "jex/errors.h"
#include "services/ruk/client.h"
#include "util/crc.h"

namespace tarnwell::ruk {
namespace {

using CopyResult = Result<std::shared_ptr<api::CopyObjectResult>>;
using SelectResult = Result<std::shared_ptr<api::SelectObjectResult>>;
using FetchResult = Result<std::shared_ptr<api::FetchObjectResult>>;
using AppendResult = Result<std::shared_ptr<api::AppendObjectResult>>;

// The service names a copy's source by its bucket and key, encoded by the request function.
std::string copySource(const std::string& srcBucket, const std::string& srcObject) {
  // Plain joining, so bucket "b" and key "x/y.txt" give "/b/x/y.txt". Pass the key unencoded,
  // since a key encoded by the caller would be encoded a second time.
  return "/" + srcBucket + "/" + srcObject;
}

// The file's size from the file system, then exactly that many bytes.
Result<std::string> readWholeFile(const std::string& fileName) {
  // An open failure returns here, before there is a handle to close.
  auto [file, err] = io::File::Open(fileName);
  if (err) return {"", err};
  // The size is taken once. Bytes added to the file after this point are left out, and a file that
  // shrinks meanwhile ends in the end-of-stream error below.
  auto [size, serr] = file->Size();
  if (serr) {
    (void)file->Close();  // opened for reading: nothing to lose
    return {"", serr};
  }
  // The whole file is held in memory at once, so the largest file that can be posted is bounded by
  // what this allocation can get.
  std::string buffer(static_cast<size_t>(size), '\0');
  // The count is not needed, because the error alone tells whether the buffer was filled. The file
  // is closed before that error is looked at, so success and failure both release it.
  auto [n, rerr] = io::ReadFull(*file, buffer.data(), buffer.size());
  (void)n;
  (void)file->Close();
  // A file that ends before its size is the end-of-stream error, whether or not part came.
  if (rerr == io::ErrUnexpectedEOF) return {"", io::EOF_};
  // Any other read error is passed on as it is, with an empty string instead of the part that was
  // read.
  if (rerr) return {"", rerr};
  return {std::move(buffer), {}};
}

// A fresh running CRC-32C on the body's writer, in place of the caller's. A rewindable body is
// sent through its stream rather than through the body itself, so there the digest also joins
// the stream's sinks: in both cases it sees each byte that goes out.
void digestCrc32c(jex::Body& body) {
  // Shared ownership, because the body and the stream's sinks may both hold this one digest and
  // must add to the same running value.
  auto digest = std::make_shared<util::Crc32c>();
  body.SetWriter(digest);
  // The cast gives null when the stream is missing or of another type; then the body's writer set
  // above is the only place the digest is fed from.
  if (auto tee = std::dynamic_pointer_cast<jex::TeeReadNopCloser>(body.Stream())) {
    tee->AddWriter(digest);
  }
}

// The three copy methods of Client all end here and differ only in whether they bring a cancel
// context and arguments. An empty cancel is handed to NewRukContext as it is, and args may be
// null.
CopyResult copyOn(Client& c, std::optional<tarnwell::Context> cancel, const std::string& bucket,
                  const std::string& object, const std::string& srcBucket,
                  const std::string& srcObject, const api::CopyObjectArgs* args,
                  const Client::Options& options) {
  // The context lives on this stack frame and is lent by pointer, so it is valid only until the
  // request function returns.
  RukContext ctx = c.NewRukContext(std::move(cancel));
  return api::CopyObject(c, bucket, object, copySource(srcBucket, srcObject), args, &ctx, options);
}

// Common end of both select methods. The arguments are a reference here, not a pointer as for
// copies and fetches, so a select cannot be made without them.
SelectResult selectOn(Client& c, std::optional<tarnwell::Context> cancel, const std::string& bucket,
                      const std::string& object, const api::SelectObjectArgs& args,
                      const Client::Options& options) {
  RukContext ctx = c.NewRukContext(std::move(cancel));
  return api::SelectObject(c, bucket, object, args, &ctx, options);
}

// Common end of the four fetch methods. The source goes on exactly as the caller wrote it, without
// the joining that copySource does for a copy.
FetchResult fetchOn(Client& c, std::optional<tarnwell::Context> cancel, const std::string& bucket,
                    const std::string& object, const std::string& source,
                    const api::FetchObjectArgs* args, const Client::Options& options) {
  RukContext ctx = c.NewRukContext(std::move(cancel));
  return api::FetchObject(c, bucket, object, source, args, &ctx, options);
}

// All appends pass through here, the simple ones by way of appendAt, so the digest rule below
// holds for each of them.
AppendResult appendOn(Client& c, std::optional<tarnwell::Context> cancel, const std::string& bucket,
                      const std::string& object, const std::shared_ptr<jex::Body>& content,
                      const api::AppendObjectArgs* args, const Client::Options& options) {
  // The digest has to be in place before the request reads the body, or the first bytes would be
  // missing from it. This changes the caller's own Body, whose previous writer is replaced. Null
  // args or a null body skip the step.
  if (args && args->ContentCrc32cFlag && content) digestCrc32c(*content);
  RukContext ctx = c.NewRukContext(std::move(cancel));
  return api::AppendObject(c, bucket, object, content, args, &ctx, options);
}

// Lets the simple appends pass the result of building a body straight in, so that a failure to
// build it is handled in one place.
AppendResult appendAt(Client& c, const std::string& bucket, const std::string& object,
                      const jex::BodyResult& built, int64_t offset,
                      const Client::Options& options) {
  // Nothing is sent when the body could not be built; the caller gets the builder's error
  // unchanged.
  if (built.err) return {nullptr, built.err};
  api::AppendObjectArgs args;
  // Only the offset is set and it is not checked here; the other arguments keep their defaults.
  args.Offset = offset;
  return appendOn(c, std::nullopt, bucket, object, built.value, &args, options);
}

}  // namespace

// ---- form uploads

Result<std::shared_ptr<api::PostObjectResult>> Client::postContent(const std::string& bucket,
                                                                   const std::string& object,
                                                                   std::string_view content,
                                                                   const api::PostObjectArgs* args,
                                                                   const Options& options) {
  // Form uploads have no variant with a caller's context, so the call context is made without one.
  RukContext call = NewRukContext();
  // The options must be applied to the call context before the request uses it; if they are
  // refused, nothing is posted.
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::PostObject(*this, bucket, object, content, args, &call, options);
}

// The content is a view that is passed on without a copy here, so the caller's bytes must stay
// unchanged until the call returns.
Result<std::shared_ptr<api::PostObjectResult>> Client::PostObjectFromBytes(
    const std::string& bucket, const std::string& object, std::string_view content,
    const api::PostObjectArgs* args, const Options& options) {
  return postContent(bucket, object, content, args, options);
}

// The string is taken by value and lives until this method returns, which covers the view that
// postContent receives.
Result<std::shared_ptr<api::PostObjectResult>> Client::PostObjectFromString(
    const std::string& bucket, const std::string& object, std::string content,
    const api::PostObjectArgs* args, const Options& options) {
  return postContent(bucket, object, content, args, options);
}

Result<std::shared_ptr<api::PostObjectResult>> Client::PostObjectFromFile(
    const std::string& bucket, const std::string& object, const std::string& fileName,
    const api::PostObjectArgs* args, const Options& options) {
  // The file is read completely before any request is prepared, so a read error means that nothing
  // was posted.
  auto [content, err] = readWholeFile(fileName);
  if (err) return {nullptr, err};
  return postContent(bucket, object, content, args, options);
}

Result<std::shared_ptr<api::PostObjectResult>> Client::PostObjectFromStream(
    const std::string& bucket, const std::string& object, io::Reader& content,
    const api::PostObjectArgs* args, const Options& options) {
  // Reads the stream to its end into memory, so it must be one that ends. On an error the bytes
  // already taken from the reader are dropped, not put back.
  auto [buffer, err] = io::ReadAll(content);
  if (err) return {nullptr, err};
  return postContent(bucket, object, buffer, args, options);
}

// ---- presigned URLs

namespace {

// Common end of the presigned URL methods. It returns text and no error, so a core without
// configuration or signer shows up as an empty URL, which callers need to test for.
std::string presign(const jex::JexClient& core, const std::string& bucket,
                    const std::string& object, int64_t expireInSeconds, const std::string& method,
                    const Client::Overrides* headers, const Client::Overrides* params,
                    bool pathStyle) {
  if (!core.Config || !core.Signer) return "";
  // The generator takes headers before method, while presign takes method before headers; keep
  // this in mind when changing either list.
  return api::GeneratePresignedUrlInternal(*core.Config, *core.Signer, bucket, object,
                                           expireInSeconds, headers, method, params, pathStyle);
}

}  // namespace

std::string Client::GeneratePresignedUrl(const std::string& bucket, const std::string& object,
                                         int64_t expireInSeconds, const std::string& method,
                                         const Overrides& headers, const Overrides& params) {
  return presign(*Core(), bucket, object, expireInSeconds, method, &headers, &params, false);
}

// Differs from GeneratePresignedUrl only in the last flag, which asks for the path style.
std::string Client::GeneratePresignedUrlPathStyle(
    const std::string& bucket, const std::string& object, int64_t expireInSeconds,
    const std::string& method, const Overrides& headers, const Overrides& params) {
  return presign(*Core(), bucket, object, expireInSeconds, method, &headers, &params, true);
}

std::string Client::BasicGeneratePresignedUrl(const std::string& bucket, const std::string& object,
                                              int64_t expireInSeconds) {
  // Passes null for headers and params, where the two fuller methods pass the address of a map
  // even if it is empty.
  return presign(*Core(), bucket, object, expireInSeconds, "", nullptr, nullptr, false);
}

// ---- preflight, copy, steered get, select, fetch

Result<std::shared_ptr<api::OptionsObjectResult>> Client::OptionsObject(
    const std::string& bucket, const std::string& object, const api::OptionsObjectArgs& args,
    const Options& options) {
  // The preflight has no variant with a caller's context, so its context is made here and not in a
  // shared helper.
  RukContext call = NewRukContext();
  return api::OptionsObject(*this, bucket, object, args, &call, options);
}

CopyResult Client::CopyObject(const std::string& bucket, const std::string& object,
                              const std::string& srcBucket, const std::string& srcObject,
                              const api::CopyObjectArgs* args, const Options& options) {
  return copyOn(*this, std::nullopt, bucket, object, srcBucket, srcObject, args, options);
}

CopyResult Client::CopyObjectWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                         const std::string& object, const std::string& srcBucket,
                                         const std::string& srcObject,
                                         const api::CopyObjectArgs* args, const Options& options) {
  // The caller's context is copied into the optional, so copyOn can move from its own copy and
  // leave the caller's untouched.
  return copyOn(*this, ctx, bucket, object, srcBucket, srcObject, args, options);
}

CopyResult Client::BasicCopyObject(const std::string& bucket, const std::string& object,
                                   const std::string& srcBucket, const std::string& srcObject,
                                   const Options& options) {
  // Null args stand for a copy without optional arguments.
  return copyOn(*this, std::nullopt, bucket, object, srcBucket, srcObject, nullptr, options);
}

Result<std::shared_ptr<api::GetObjectResult>> Client::GetObjectWithArgs(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const api::GetObjectArgs* args, const Options& options) {
  // Here the caller's context is required, and the options are applied to the call context built
  // from it before the get starts, so an option error returns without a request.
  RukContext call = NewRukContext(ctx);
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::GetObjectWithArgs(*this, bucket, object, &call, args, options);
}

SelectResult Client::SelectObject(const std::string& bucket, const std::string& object,
                                  const api::SelectObjectArgs& args, const Options& options) {
  return selectOn(*this, std::nullopt, bucket, object, args, options);
}

SelectResult Client::SelectObjectWithContext(const tarnwell::Context& ctx,
                                             const std::string& bucket, const std::string& object,
                                             const api::SelectObjectArgs& args,
                                             const Options& options) {
  return selectOn(*this, ctx, bucket, object, args, options);
}

FetchResult Client::FetchObject(const std::string& bucket, const std::string& object,
                                const std::string& source, const api::FetchObjectArgs* args,
                                const Options& options) {
  return fetchOn(*this, std::nullopt, bucket, object, source, args, options);
}

FetchResult Client::FetchObjectWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                           const std::string& object, const std::string& source,
                                           const api::FetchObjectArgs* args,
                                           const Options& options) {
  return fetchOn(*this, ctx, bucket, object, source, args, options);
}

FetchResult Client::BasicFetchObject(const std::string& bucket, const std::string& object,
                                     const std::string& source, const Options& options) {
  return fetchOn(*this, std::nullopt, bucket, object, source, nullptr, options);
}

FetchResult Client::SimpleFetchObject(const std::string& bucket, const std::string& object,
                                      const std::string& source, const std::string& mode,
                                      const std::string& storageClass, const Options& options) {
  // The arguments live on this frame and are lent by pointer, which is enough because fetchOn
  // returns the finished result. Mode and storage class are set as given, without a check.
  api::FetchObjectArgs args;
  args.FetchMode = mode;
  args.StorageClass = storageClass;
  return fetchOn(*this, std::nullopt, bucket, object, source, &args, options);
}

// ---- appends

AppendResult Client::AppendObject(const std::string& bucket, const std::string& object,
                                  const std::shared_ptr<jex::Body>& content,
                                  const api::AppendObjectArgs* args, const Options& options) {
  return appendOn(*this, std::nullopt, bucket, object, content, args, options);
}

AppendResult Client::AppendObjectWithContext(const tarnwell::Context& ctx,
                                             const std::string& bucket, const std::string& object,
                                             const std::shared_ptr<jex::Body>& content,
                                             const api::AppendObjectArgs* args,
                                             const Options& options) {
  return appendOn(*this, ctx, bucket, object, content, args, options);
}

AppendResult Client::SimpleAppendObject(const std::string& bucket, const std::string& object,
                                        const std::shared_ptr<jex::Body>& content, int64_t offset,
                                        const Options& options) {
  // Wraps the ready body in a result with no error, so it takes the same path as the built ones. A
  // null body gets past appendAt, which tests only the error.
  return appendAt(*this, bucket, object, {content, {}}, offset, options);
}

AppendResult Client::SimpleAppendObjectFromString(const std::string& bucket,
                                                  const std::string& object, std::string content,
                                                  int64_t offset, const Options& options) {
  // The string is moved into the body, which avoids a second copy of the content.
  return appendAt(*this, bucket, object, jex::NewBodyFromString(std::move(content)), offset,
                  options);
}

AppendResult Client::SimpleAppendObjectFromFile(const std::string& bucket,
                                                const std::string& object,
                                                const std::string& filePath, int64_t offset,
                                                const Options& options) {
  // A file that cannot be made into a body comes back as the error of this call, through the check
  // in appendAt.
  return appendAt(*this, bucket, object, jex::NewBodyFromFile(filePath), offset, options);
}

}  // namespace tarnwell::ruk
