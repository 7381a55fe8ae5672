// The object operations of Client: the put family (body, bytes, text, file, stream), the get
// family (stream, file), metadata and ACL read.
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"
#include "jex/errors.h"
#include "services/ruk/client.h"
#include "util/crc.h"
#include "util/util.h"

namespace tarnwell::ruk {
namespace {

// A rewindable body over the caller's bytes in place, with their MD5 when asked.
jex::BodyResult viewBody(std::string_view data, bool md5) {
  // Stays empty when no MD5 is asked for, and is passed to the body in that state.
  std::string sum;
  if (md5) {
    // The digest gets a reader of its own. Hashing reads it to the end, so using the same reader
    // for the body would leave the body with nothing to send.
    auto reader = io::BytesReader::View(data);
    auto [s, err] = util::CalculateContentMD5(*reader, static_cast<int64_t>(data.size()));
    // A digest that was asked for but could not be computed fails the whole body, so the object is
    // not sent without it.
    if (err) return {nullptr, err};
    sum = std::move(s);
  }
  // A second view starts again at the first byte. The length is the view's size, 5 for "hello".
  // Neither the reader nor the body owns the bytes, so the caller's buffer must outlive the body.
  return {std::make_shared<jex::Body>(jex::NewTeeReadNopCloser(io::BytesReader::View(data)),
                                      static_cast<int64_t>(data.size()), std::move(sum)),
          {}};
}

// Gives a ready body the return type that putBuilt expects from its factory. The error is empty,
// and a null body passes through as null.
jex::BodyResult given(const std::shared_ptr<jex::Body>& body) { return {body, {}}; }

// Keeps the ETag and the error and drops the pointer between them, which the callback variants
// return. Only the ETag member is moved from, so reading Err in the same expression is still
// valid.
Result<std::string> etagOnly(api::PutObjectOutput out) { return {std::move(out.ETag), out.Err}; }

}  // namespace

// Shared route of the put family. It takes a factory instead of a body, because whether an MD5 is
// wanted is known only after the options have been applied. The factory runs at most once, and the
// string variants depend on that. As the template is defined here and each lambda has its own
// type, the code that calls it has to stay in this source file.
template <class MakeBody>
api::PutObjectOutput Client::putBuilt(std::optional<tarnwell::Context> ctx,
                                      const std::string& bucket, const std::string& object,
                                      const api::PutObjectArgs* args, const Options& options,
                                      MakeBody make) {
  RukContext call = NewRukContext(std::move(ctx));
  // Comes before the factory, so a refused option means that no file is opened, no stream is read
  // and no digest is computed.
  if (Error err = applyClientOptions(call, options)) return {"", nullptr, err};
  // The factory learns the MD5 setting as its argument; factories for ready bodies ignore it.
  auto [body, berr] = make(call.EnableCalcMd5);
  // Covers a failed digest as well as an unreadable source. In both cases the request is not made
  // and the ETag is empty.
  if (berr) return {"", nullptr, berr};
  return api::PutObject(*this, bucket, object, body, args, &call, options);
}

// The lambda leaves its bool unnamed, because a body the caller has already built is sent as it
// is, whatever the MD5 setting says.
Result<std::string> Client::PutObject(const std::string& bucket, const std::string& object,
                                      const std::shared_ptr<jex::Body>& body,
                                      const api::PutObjectArgs* args, const Options& options) {
  return etagOnly(
      putBuilt(std::nullopt, bucket, object, args, options, [&](bool) { return given(body); }));
}

// The context is copied into putBuilt's optional. Capturing the body by reference is fine here,
// since the factory runs before this method returns.
Result<std::string> Client::PutObjectWithContext(const tarnwell::Context& ctx,
                                                 const std::string& bucket,
                                                 const std::string& object,
                                                 const std::shared_ptr<jex::Body>& body,
                                                 const api::PutObjectArgs* args,
                                                 const Options& options) {
  return etagOnly(putBuilt(ctx, bucket, object, args, options, [&](bool) { return given(body); }));
}

// Null args, otherwise the same steps as PutObject.
Result<std::string> Client::BasicPutObject(const std::string& bucket, const std::string& object,
                                           const std::shared_ptr<jex::Body>& body,
                                           const Options& options) {
  return etagOnly(
      putBuilt(std::nullopt, bucket, object, nullptr, options, [&](bool) { return given(body); }));
}

// Returns the output of putBuilt whole instead of passing it through etagOnly. Errors therefore
// arrive in its Err field and not in a Result.
api::PutObjectOutput Client::PutObjectWithCallback(const std::string& bucket,
                                                   const std::string& object,
                                                   const std::shared_ptr<jex::Body>& body,
                                                   const api::PutObjectArgs* args,
                                                   const Options& options) {
  return putBuilt(std::nullopt, bucket, object, args, options, [&](bool) { return given(body); });
}

// The view is captured and wrapped without a copy, so the caller must keep the bytes alive and
// unchanged until the upload has returned. An empty view is accepted and gives a body of length 0.
Result<std::string> Client::PutObjectFromBytes(const std::string& bucket, const std::string& object,
                                               std::string_view bytesArr,
                                               const api::PutObjectArgs* args,
                                               const Options& options) {
  return etagOnly(putBuilt(std::nullopt, bucket, object, args, options,
                           [&](bool md5) { return viewBody(bytesArr, md5); }));
}

// The same rule on the lifetime of the bytes applies here; only the context differs.
Result<std::string> Client::PutObjectFromBytesWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    std::string_view bytesArr, const api::PutObjectArgs* args, const Options& options) {
  return etagOnly(putBuilt(ctx, bucket, object, args, options,
                           [&](bool md5) { return viewBody(bytesArr, md5); }));
}

// Takes the text by value, so the upload can own it and the caller's string need not outlive
// anything.
Result<std::string> Client::PutObjectFromString(const std::string& bucket,
                                                const std::string& object, std::string content,
                                                const api::PutObjectArgs* args,
                                                const Options& options) {
  return etagOnly(putBuilt(std::nullopt, bucket, object, args, options, [&](bool md5) {
    // The capture is by reference, so this empties the method's own parameter. That is correct
    // only because putBuilt calls the factory once; a second call would build a body from a
    // moved-from string.
    return jex::NewBodyFromStringV2(std::move(content), md5);
  }));
}

// A temporary or moved argument travels to the body without a copy of its characters.
Result<std::string> Client::PutObjectFromStringWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    std::string content, const api::PutObjectArgs* args, const Options& options) {
  return etagOnly(putBuilt(ctx, bucket, object, args, options, [&](bool md5) {
    // Relies on the single factory call just as PutObjectFromString does, so a retry loop must not
    // be placed around the factory in putBuilt.
    return jex::NewBodyFromStringV2(std::move(content), md5);
  }));
}

// The file name is only remembered at first. The file is turned into a body inside the factory,
// after the options have been accepted, so an error about the file comes second to one about the
// options.
Result<std::string> Client::PutObjectFromFile(const std::string& bucket, const std::string& object,
                                              const std::string& fileName,
                                              const api::PutObjectArgs* args,
                                              const Options& options) {
  return etagOnly(putBuilt(std::nullopt, bucket, object, args, options,
                           [&](bool md5) { return jex::NewBodyFromFileV2(fileName, md5); }));
}

// Shares the file factory with the method above and adds the caller's context.
Result<std::string> Client::PutObjectFromFileWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const std::string& fileName, const api::PutObjectArgs* args, const Options& options) {
  return etagOnly(putBuilt(ctx, bucket, object, args, options,
                           [&](bool md5) { return jex::NewBodyFromFileV2(fileName, md5); }));
}

// File source with the full output, so a caller can read what etagOnly would have dropped.
api::PutObjectOutput Client::PutObjectFromFileWithCallback(const std::string& bucket,
                                                           const std::string& object,
                                                           const std::string& fileName,
                                                           const api::PutObjectArgs* args,
                                                           const Options& options) {
  return putBuilt(std::nullopt, bucket, object, args, options,
                  [&](bool md5) { return jex::NewBodyFromFileV2(fileName, md5); });
}

// The reader is borrowed by reference and must stay valid for the whole upload.
Result<std::string> Client::PutObjectFromStream(const std::string& bucket,
                                                const std::string& object, io::Reader& reader,
                                                const api::PutObjectArgs* args,
                                                const Options& options) {
  return etagOnly(putBuilt(std::nullopt, bucket, object, args, options, [&](bool md5) {
    // The signature offers no length for the stream, so -1 goes in the size position instead of a
    // byte count. The MD5 wish is still passed on, as for the other built bodies.
    return jex::NewBodyFromSizedReaderV2(reader, -1, md5);
  }));
}

// Borrows the reader in the same way. A reader that has been partly consumed is not rewound here
// before it is passed on.
Result<std::string> Client::PutObjectFromStreamWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    io::Reader& reader, const api::PutObjectArgs* args, const Options& options) {
  return etagOnly(putBuilt(ctx, bucket, object, args, options, [&](bool md5) {
    return jex::NewBodyFromSizedReaderV2(reader, -1, md5);
  }));
}

// Returns the reply with its body unread by this method, so the data is the caller's to consume.
// getToFile shows the full pattern: take the body, arrange its closing, then read to the end.
Result<std::shared_ptr<api::GetObjectResult>> Client::GetObject(const std::string& bucket,
                                                                const std::string& object,
                                                                const Overrides* args,
                                                                const std::vector<int64_t>& ranges,
                                                                const Options& options) {
  RukContext call = NewRukContext();
  // Applied before the request is made; on failure the pointer in the result is null, so the error
  // has to be tested first.
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::GetObject(*this, bucket, object, &call, args, ranges, options);
}

// Kept in step with GetObject by hand: context, options, request. A step added to one belongs in
// the other.
Result<std::shared_ptr<api::GetObjectResult>> Client::GetObjectWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const Overrides* args, const std::vector<int64_t>& ranges, const Options& options) {
  RukContext call = NewRukContext(ctx);
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::GetObject(*this, bucket, object, &call, args, ranges, options);
}

// Passes null overrides and an empty range list, which asks for the object whole, and leaves the
// options to their default.
Result<std::shared_ptr<api::GetObjectResult>> Client::BasicGetObject(const std::string& bucket,
                                                                     const std::string& object) {
  return GetObject(bucket, object, nullptr, {});
}

// Shared route of the two downloads to a file. It makes the request first and opens the file
// second, then copies, closes and verifies. Because of that order, a failed request leaves an
// existing file at the path untouched. The checks after the copy run from the most direct cause to
// the least, so the error returned names the first thing that went wrong.
Error Client::getToFile(std::optional<tarnwell::Context> ctx, const std::string& bucket,
                        const std::string& object, const std::string& filePath) {
  RukContext call = NewRukContext(std::move(ctx));
  auto [got, err] = api::GetObject(*this, bucket, object, &call, nullptr, {});
  if (err) return err;
  // Set up as soon as there is a body, so that each return below, including the one for a file
  // that cannot be opened, still closes the reply stream.
  auto streamCloser = io::CloseOnExit(got->Body);
  // Truncation matters when the path already exists: writing a 60-byte object over a 100-byte file
  // would otherwise leave 40 old bytes at the end. Mode 0644 applies only to a newly created file
  // and is narrowed by the process umask.
  auto [file, ferr] = io::File::OpenFile(filePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (ferr) return ferr;
  // The whole object is asked for, so a CRC-64 the reply declares covers exactly the bytes that
  // go into the file.
  auto digest = std::make_shared<util::Crc64>();
  // Bytes pass through the digest as they are read for the file, so one pass does both and the
  // file need not be read back.
  auto body = io::TeeReader(got->Body, digest);
  // Copied to the end of the stream, so a reply that declares no length still fills the file;
  // one that declares a length must deliver all of it.
  auto [copied, cerr] = io::Copy(*file, *body);
  // A written file whose close fails may not hold what was written: that is a failed download.
  Error closeErr = file->Close();
  // The file has already been closed when this is tested, so a failed copy does not keep the
  // descriptor open. The copy error wins over a close error because it happened first.
  if (cerr) return cerr;
  if (closeErr) return closeErr;
  // Compared only when the declared length is positive. With 1000 declared and 600 copied, the
  // message says the object ended after 600 of 1000 bytes, and the wrapped ErrUnexpectedEOF lets
  // callers recognise the case without parsing text.
  if (got->ContentLength > 0 && copied != got->ContentLength) {
    return errors::Errorf("object %s ended after %d of %d bytes: %w", object, copied,
                          got->ContentLength, io::ErrUnexpectedEOF);
  }
  // Comes after the length test, so a reply that was cut short is reported as such and not as a
  // checksum mismatch, which it would usually cause as well.
  if (Error crcErr = api::CheckCrc64(digest->Sum64(), got->ContentCrc64ECMA)) {
    // Bytes that are known to be wrong are not left for anyone to take as the object.
    ::unlink(filePath.c_str());
    // The wrapped error keeps the checksum cause, while the object and path are added for the
    // reader. What the file held before the download is not restored, since opening it had already
    // cut it to nothing.
    return errors::Errorf("download of %s to %s: %w", object, filePath, crcErr);
  }
  return {};
}

// No caller context; any error comes back unchanged from getToFile.
Error Client::BasicGetObjectToFile(const std::string& bucket, const std::string& object,
                                   const std::string& filePath) {
  return getToFile(std::nullopt, bucket, object, filePath);
}

// Same download and same checks, with the caller's context copied in for the request.
Error Client::GetObjectToFileWithContext(const tarnwell::Context& ctx, const std::string& bucket,
                                         const std::string& object, const std::string& filePath) {
  return getToFile(ctx, bucket, object, filePath);
}

// Asks for the metadata and not the content, so there is no stream to close afterwards. The
// options are applied to the call first, as in GetObject.
Result<std::shared_ptr<api::GetObjectMetaResult>> Client::GetObjectMeta(const std::string& bucket,
                                                                        const std::string& object,
                                                                        const Options& options) {
  RukContext call = NewRukContext();
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::GetObjectMeta(*this, bucket, object, &call, options);
}

// Repeats the three steps with the caller's context; an error in the options yields a null pointer
// and no request.
Result<std::shared_ptr<api::GetObjectMetaResult>> Client::GetObjectMetaWithContext(
    const tarnwell::Context& ctx, const std::string& bucket, const std::string& object,
    const Options& options) {
  RukContext call = NewRukContext(ctx);
  if (Error err = applyClientOptions(call, options)) return {nullptr, err};
  return api::GetObjectMeta(*this, bucket, object, &call, options);
}

// Differs from the metadata read in that applyClientOptions is not run here; the options go to the
// request function only as its argument.
Result<std::shared_ptr<api::GetObjectAclResult>> Client::GetObjectAcl(const std::string& bucket,
                                                                      const std::string& object,
                                                                      const Options& options) {
  RukContext call = NewRukContext();
  return api::GetObjectAcl(*this, bucket, object, &call, options);
}

}  // namespace tarnwell::ruk
