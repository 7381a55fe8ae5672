// The multipart operations of Client over the multipart requests of ruk::api, with their body
// variants (Body, file section, bytes) and the completion from a parts list.
#include "services/ruk/client.h"

namespace tarnwell::ruk {

// Makes a new context for this one call and lends it to the request function by address, so the
// context must not be used once the call has returned. The options travel beside it untouched:
// this method does not run applyClientOptions itself, unlike the part uploads further down.
Result<std::shared_ptr<api::InitiateMultipartUploadResult>> Client::InitiateMultipartUpload(
    const std::string& bucket, const std::string& object, const std::string& contentType,
    const api::InitiateMultipartUploadArgs* args, const Options& options) {
  RukContext call = NewRukContext();
  return api::InitiateMultipartUpload(*this, bucket, object, contentType, args, &call, options);
}

// Shorthand that fixes the content type to an empty string and the args to null, then takes the
// same route as the full method, so a change to InitiateMultipartUpload reaches its callers too.
Result<std::shared_ptr<api::InitiateMultipartUploadResult>> Client::BasicInitiateMultipartUpload(
    const std::string& bucket, const std::string& object, const Options& options) {
  return InitiateMultipartUpload(bucket, object, "", nullptr, options);
}

// Shared route of the four public uploads that take a ready Body. The optional context is what
// separates them: nullopt when the public method has no context parameter, a copy of the caller's
// context otherwise. A failure gives an empty string plus the error, so callers must test the
// error before they use the string.
Result<std::string> Client::uploadPartWith(std::optional<tarnwell::Context> ctx,
                                           const std::string& bucket, const std::string& object,
                                           const std::string& uploadId, int partNumber,
                                           const std::shared_ptr<jex::Body>& content,
                                           const api::UploadPartArgs* args,
                                           const Options& options) {
  // The optional was taken by value, so moving from it leaves the caller's own context as it was.
  RukContext call = NewRukContext(std::move(ctx));
  // The options can be refused here, and then the part is not sent. This has to come before the
  // request, because the request function works with the same call context that the options are
  // applied to.
  if (Error err = applyClientOptions(call, options)) return {"", err};
  // The content goes on as received. Unlike uploadSection, nothing here reads EnableCalcMd5, since
  // the body was already built by the caller before the setting was known.
  return api::UploadPart(*this, bucket, object, uploadId, partNumber, content, args, &call,
                         options);
}

// Passes nullopt, so NewRukContext gets no caller context to work from. The args pointer is handed
// on as it came, null included.
Result<std::string> Client::UploadPart(const std::string& bucket, const std::string& object,
                                       const std::string& uploadId, int partNumber,
                                       const std::shared_ptr<jex::Body>& content,
                                       const api::UploadPartArgs* args, const Options& options) {
  return uploadPartWith(std::nullopt, bucket, object, uploadId, partNumber, content, args, options);
}

// The context arrives by const reference and is copied into the optional parameter, so the caller
// keeps its own object whatever the helper moves.
Result<std::string> Client::UploadPartWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber, const std::shared_ptr<jex::Body>& content,
    const api::UploadPartArgs* args, const Options& options) {
  return uploadPartWith(ctx, bucket, object, uploadId, partNumber, content, args, options);
}

// Same route with null args, for callers that have only a body to send.
Result<std::string> Client::BasicUploadPart(const std::string& bucket, const std::string& object,
                                            const std::string& uploadId, int partNumber,
                                            const std::shared_ptr<jex::Body>& content,
                                            const Options& options) {
  return uploadPartWith(std::nullopt, bucket, object, uploadId, partNumber, content, nullptr,
                        options);
}

// Makes exactly the same call as UploadPart, with the same arguments in the same order. A change
// in how one of them treats its args has to be made in the other as well, or the two will drift
// apart.
Result<std::string> Client::UploadPartWithArgs(const std::string& bucket, const std::string& object,
                                               const std::string& uploadId, int partNumber,
                                               const std::shared_ptr<jex::Body>& content,
                                               const api::UploadPartArgs* args,
                                               const Options& options) {
  return uploadPartWith(std::nullopt, bucket, object, uploadId, partNumber, content, args, options);
}

// Shared route of the two file section uploads. It differs from uploadPartWith in that the body
// does not exist yet: it is built here from the file, the offset and the size, between applying
// the options and sending the request.
Result<std::string> Client::uploadSection(std::optional<tarnwell::Context> ctx,
                                          const std::string& bucket, const std::string& object,
                                          const std::string& uploadId, int partNumber,
                                          std::shared_ptr<io::File> file, int64_t offset,
                                          int64_t size, const api::UploadPartArgs* args,
                                          const Options& options) {
  RukContext call = NewRukContext(std::move(ctx));
  // Must stay above the body construction. The options are applied to the call, and EnableCalcMd5
  // is read from that same call two statements later; in the other order the body would be built
  // with the setting from before the options.
  if (Error err = applyClientOptions(call, options)) return {"", err};
  // The third argument is a length and not an end position: a section that starts at byte 10485760
  // and covers 2097152 bytes is passed as exactly those two numbers. The shared pointer is moved
  // in, so this function holds no reference to the file afterwards, while a copy kept by the
  // caller still does.
  auto [body, berr] =
      jex::NewBodyFromSectionFileV2(std::move(file), offset, size, call.EnableCalcMd5);
  // A section that cannot be turned into a body ends the upload before a request is made. The
  // separate name berr keeps this error apart from the one scoped to the if above.
  if (berr) return {"", berr};
  return api::UploadPart(*this, bucket, object, uploadId, partNumber, body, args, &call, options);
}

// The file pointer is taken by value and moved along, so the reference count is not raised again
// on the way to the body.
Result<std::string> Client::UploadPartFromSectionFile(
    const std::string& bucket, const std::string& object, const std::string& uploadId,
    int partNumber, std::shared_ptr<io::File> file, int64_t offset, int64_t size,
    const api::UploadPartArgs* args, const Options& options) {
  return uploadSection(std::nullopt, bucket, object, uploadId, partNumber, std::move(file), offset,
                       size, args, options);
}

// Differs from the method above only in the context, which is copied into the helper's optional.
Result<std::string> Client::UploadPartFromSectionFileWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber, std::shared_ptr<io::File> file, int64_t offset,
    int64_t size, const api::UploadPartArgs* args, const Options& options) {
  return uploadSection(ctx, bucket, object, uploadId, partNumber, std::move(file), offset, size,
                       args, options);
}

// Shared route of the two byte uploads. The content is a pointer to a string and is handed on
// without being read or copied at this level, so the string must stay alive and unchanged while
// the call runs, and a null pointer reaches the request function as null.
Result<std::string> Client::uploadBytes(std::optional<tarnwell::Context> ctx,
                                        const std::string& bucket, const std::string& object,
                                        const std::string& uploadId, int partNumber,
                                        const std::string* content, const api::UploadPartArgs* args,
                                        const Options& options) {
  RukContext call = NewRukContext(std::move(ctx));
  // Same order as in the other two upload helpers: options first, so a refused option ends the
  // call with an empty string and the error before the bytes are touched.
  if (Error err = applyClientOptions(call, options)) return {"", err};
  // No Body is made here. The request function receives the raw string pointer together with the
  // call, which already carries the applied options.
  return api::UploadPartFromBytes(*this, bucket, object, uploadId, partNumber, content, args, &call,
                                  options);
}

// Fixes the context to nullopt; the content pointer and args pass through unchecked to
// uploadBytes.
Result<std::string> Client::UploadPartFromBytes(const std::string& bucket,
                                                const std::string& object,
                                                const std::string& uploadId, int partNumber,
                                                const std::string* content,
                                                const api::UploadPartArgs* args,
                                                const Options& options) {
  return uploadBytes(std::nullopt, bucket, object, uploadId, partNumber, content, args, options);
}

// Counterpart for callers with a context of their own. Apart from the copy of that context, it
// shares each step with UploadPartFromBytes.
Result<std::string> Client::UploadPartFromBytesWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber, const std::string* content,
    const api::UploadPartArgs* args, const Options& options) {
  return uploadBytes(ctx, bucket, object, uploadId, partNumber, content, args, options);
}

// Copies existing data into a part, so there is no body argument. The first bucket and object name
// the upload's target and the src pair names where the data comes from; all four are strings, so
// swapping them still compiles.
Result<std::shared_ptr<api::CopyObjectResult>> Client::UploadPartCopy(
    const std::string& bucket, const std::string& object, const std::string& srcBucket,
    const std::string& srcObject, const std::string& uploadId, int partNumber,
    const api::UploadPartCopyArgs* args, const Options& options) {
  RukContext call = NewRukContext();
  // The source becomes one path with a leading slash: bucket "logs" and object "2024/a.txt" give
  // "/logs/2024/a.txt". Slashes inside the object key are kept, and no escaping is done at this
  // point.
  return api::UploadPartCopy(*this, bucket, object, "/" + srcBucket + "/" + srcObject, uploadId,
                             partNumber, args, &call, options);
}

// Repeats the steps of UploadPartCopy instead of calling it, because that method has no context
// parameter and makes its own call context.
Result<std::shared_ptr<api::CopyObjectResult>> Client::UploadPartCopyWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& srcBucket, const std::string& srcObject, const std::string& uploadId,
    int partNumber, const api::UploadPartCopyArgs* args, const Options& options) {
  RukContext call = NewRukContext(ctx);
  // The source path is joined by the same expression as in UploadPartCopy. The two must stay
  // alike, or the same source would be addressed differently depending on whether a context is
  // given.
  return api::UploadPartCopy(*this, bucket, object, "/" + srcBucket + "/" + srcObject, uploadId,
                             partNumber, args, &call, options);
}

// Leaves the joining of the source path to UploadPartCopy and adds only the null args.
Result<std::shared_ptr<api::CopyObjectResult>> Client::BasicUploadPartCopy(
    const std::string& bucket, const std::string& object, const std::string& srcBucket,
    const std::string& srcObject, const std::string& uploadId, int partNumber,
    const Options& options) {
  return UploadPartCopy(bucket, object, srcBucket, srcObject, uploadId, partNumber, nullptr,
                        options);
}

// Takes the parts list as a finished body and does not look inside it. The args go along
// separately, which is how the struct variant below can send its body and still pass on its args.
Result<std::shared_ptr<api::CompleteMultipartUploadResult>> Client::CompleteMultipartUpload(
    const std::string& bucket, const std::string& object, const std::string& uploadId,
    const std::shared_ptr<jex::Body>& body, const api::CompleteMultipartUploadArgs* args,
    const Options& options) {
  RukContext call = NewRukContext();
  return api::CompleteMultipartUpload(*this, bucket, object, uploadId, body, args, &call, options);
}

// Turns the args into the body and then follows the ordinary completion route. The same args
// pointer is used twice, first to write the body and then as the args of the request.
Result<std::shared_ptr<api::CompleteMultipartUploadResult>>
Client::CompleteMultipartUploadFromStruct(const std::string& bucket, const std::string& object,
                                          const std::string& uploadId,
                                          const api::CompleteMultipartUploadArgs* args,
                                          const Options& options) {
  // The body is made before any call context exists, so a failure costs nothing but the
  // serialisation. The args pointer goes to the body writer with no null test in between.
  auto [body, err] = jex::NewBodyFromBytes(api::CompleteMultipartUploadBody(args));
  if (err) return {nullptr, err};
  return CompleteMultipartUpload(bucket, object, uploadId, body, args, options);
}

// Cannot finish through CompleteMultipartUpload as the method above does, since that would replace
// the caller's context with a new one. It therefore builds the body and calls the request function
// itself.
Result<std::shared_ptr<api::CompleteMultipartUploadResult>>
Client::CompleteMultipartUploadFromStructWithContext(const tarnwell::Context& ctx,
                                                     const std::string& bucket,
                                                     const std::string& object,
                                                     const std::string& uploadId,
                                                     const api::CompleteMultipartUploadArgs* args,
                                                     const Options& options) {
  auto [body, err] = jex::NewBodyFromBytes(api::CompleteMultipartUploadBody(args));
  if (err) return {nullptr, err};
  // Created only after the body is known to be good; the caller's context is copied into the
  // optional that NewRukContext takes.
  RukContext call = NewRukContext(ctx);
  return api::CompleteMultipartUpload(*this, bucket, object, uploadId, body, args, &call, options);
}

// Identifies the upload by bucket, object and upload id together. There is no result to return, so
// the plain Error is the whole answer and an empty one means success.
Error Client::AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                   const std::string& uploadId, const Options& options) {
  RukContext call = NewRukContext();
  return api::AbortMultipartUpload(*this, bucket, object, uploadId, &call, options);
}

// Makes one list request per call and does not loop for further results, so a caller that needs to
// continue a listing has to call again with changed args.
Result<std::shared_ptr<api::ListPartsResult>> Client::ListParts(const std::string& bucket,
                                                                const std::string& object,
                                                                const std::string& uploadId,
                                                                const api::ListPartsArgs* args,
                                                                const Options& options) {
  RukContext call = NewRukContext();
  return api::ListParts(*this, bucket, object, uploadId, args, &call, options);
}

// The same single request with the caller's context in place of an empty one.
Result<std::shared_ptr<api::ListPartsResult>> Client::ListPartsWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const api::ListPartsArgs* args, const Options& options) {
  RukContext call = NewRukContext(ctx);
  return api::ListParts(*this, bucket, object, uploadId, args, &call, options);
}

// Null args mean that this method sets no listing limits or markers of its own; what applies then
// is decided by the request function.
Result<std::shared_ptr<api::ListPartsResult>> Client::BasicListParts(const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& uploadId,
                                                                     const Options& options) {
  return ListParts(bucket, object, uploadId, nullptr, options);
}

// Works on the bucket as a whole, hence no object or upload id. Like ListParts it sends one
// request and leaves any continuation to the caller.
Result<std::shared_ptr<api::ListMultipartUploadsResult>> Client::ListMultipartUploads(
    const std::string& bucket, const api::ListMultipartUploadsArgs* args, const Options& options) {
  RukContext call = NewRukContext();
  return api::ListMultipartUploads(*this, bucket, args, &call, options);
}

// Keeps its own copy of the two steps, because ListMultipartUploads has no way to receive a
// context.
Result<std::shared_ptr<api::ListMultipartUploadsResult>> Client::ListMultipartUploadsWithContext(
    const tarnwell::Context& ctx, const std::string& bucket,
    const api::ListMultipartUploadsArgs* args, const Options& options) {
  RukContext call = NewRukContext(ctx);
  return api::ListMultipartUploads(*this, bucket, args, &call, options);
}

// Goes through the method with args, passing null, so both share one request path.
Result<std::shared_ptr<api::ListMultipartUploadsResult>> Client::BasicListMultipartUploads(
    const std::string& bucket, const Options& options) {
  return ListMultipartUploads(bucket, nullptr, options);
}

}  // namespace tarnwell::ruk
