// UploadSuperFile and DownloadSuperFile, and the file-part upload both file uploads share.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "base/strfmt.h"
#include "jex/errors.h"
#include "services/ruk/client.h"
#include "services/ruk/parallel.h"
#include "services/ruk/parallel_internal.h"
#include "util/crc.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::ruk {

namespace internal {

// Accepts 1 and above; 0 and negative values give a client error. Each caller runs this before it
// opens or creates a file or sends a request, so a refusal leaves nothing to undo.
Error CheckMaxParallel(int64_t maxParallel) {
  if (maxParallel >= 1) return {};
  return jex::NewJexClientError(
      strfmt::Sprintf("MaxParallel should be at least 1, it is %d", maxParallel));
}

// Checks only that the size is positive. UploadSuperFile does not use it, as it has a higher
// minimum of its own.
Error CheckMultipartSize(int64_t multipartSize) {
  if (multipartSize >= 1) return {};
  return jex::NewJexClientError(
      strfmt::Sprintf("MultipartSize should be at least 1, it is %d", multipartSize));
}

namespace {

// Feeds length bytes of file from off into crc by positional reads; false when a read fails or
// ends early.
bool feedCrc(io::File& file, int64_t off, int64_t length, util::Crc32& crc,
             std::vector<char>& buf) {
  int64_t done = 0;
  while (done < length) {
    // Reads at most one buffer at a time: with the 256 KiB buffer, a part of 614400 bytes takes
    // reads of 262144, 262144 and 90112 bytes.
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, buf.size()));
    auto [n, err] = file.ReadAt(buf.data(), want, off + done);
    crc.Update(buf.data(), n);
    done += static_cast<int64_t>(n);
    // Tested before the error, because a read may deliver the last wanted bytes together with an
    // end-of-file; that is still a success.
    if (done >= length) break;
    if (err || n == 0) return false;
  }
  return true;
}

}  // namespace

// Uploads the planned ranges of the file and returns their ETags in part order, plus a checksum of
// the whole file when one could be computed. That checksum grows in beforeSlot, one range after
// another, so the hook has to be called in ascending part order. The form decides the guard name,
// the logging and whether an MD5 is sent.
Result<UploadedFileParts> UploadFileParts(Client& client, std::shared_ptr<io::File> file,
                                          const PartPlan& plan, const std::string& bucket,
                                          const std::string& object, const std::string& uploadId,
                                          int64_t maxParallel, UploadForm form) {
  UploadedFileParts out;
  out.parts.resize(static_cast<size_t>(plan.partCount));
  util::Crc32 whole;
  bool wholeValid = true;
  // One 256 KiB buffer serves all parts, since beforeSlot handles one part at a time.
  std::vector<char> buf(static_cast<size_t>(256 * 1024));
  jex::BodyResult pending;  // the body of the part waiting for its slot

  PartRunnerHooks hooks;
  hooks.guardName = form == UploadForm::kParallel ? "parallelPartUpload" : "uploadSuperFile";
  hooks.beforeSlot = [&](int64_t i) {
    // Once a range could not be read, the sum has a gap that later ranges cannot fill, so the flag
    // stays false and no further reading is done for it. The upload itself goes on.
    if (wholeValid) wholeValid = feedCrc(*file, plan.Offset(i), plan.Length(i), whole, buf);
    // An error in building the body is kept in pending and not raised here; the job reports it as
    // the part's failure.
    pending = jex::NewBodyFromSectionFileV2(file, plan.Offset(i), plan.Length(i), false);
  };
  hooks.makeJob = [&](int64_t i) -> PartJob {
    api::UploadPartArgs args;
    // Moves the file position and puts it back; only this thread uses the position.
    auto [partCrc, crcErr] = util::CalculateContentCrc32FromFile(*file, plan.Offset(i),
                                                                 plan.Length(i));
    // If the part's checksum cannot be computed, args carries none, and the part is still sent.
    if (!crcErr) args.ContentCrc32 = partCrc;
    args.ContentCrc32cFlag = true;
    int partNumber = static_cast<int>(i + 1);
    // The job owns copies of all it uses, since it may outlive this call after another part's
    // failure. It is mutable because the MD5 is written into its own args.
    return [core = client.Core(), ctx = client.NewRukContext(), body = pending.value,
            bodyErr = pending.err, args, bucket, object, uploadId, partNumber,
            form]() mutable -> Result<std::string> {
      // Returning it from the job sends it down the same path as a failed request, so the runner
      // sees one kind of part failure.
      if (bodyErr) return {"", bodyErr};
      if (form == UploadForm::kParallel) args.ContentMD5 = body->ContentMD5();
      auto [etag, err] =
          api::UploadPart(*core, bucket, object, uploadId, partNumber, body, &args, &ctx);
      if (err && form == UploadForm::kParallel) {
        util::log::Error(strfmt::Sprintf("upload part fail,err:%v", err.Text()));
      }
      return {etag, err};
    };
  };
  hooks.onSuccess = [&](int64_t i, const std::string& etag) {
    // Index 0 holds part number 1, so the list is in the order of part numbers however the parts
    // finished.
    out.parts[static_cast<size_t>(i)] = {static_cast<int>(i + 1), etag};
    if (form == UploadForm::kSuperFile) {
      util::log::Debugf("upload part %d success, etag: %s", i + 1, etag);
    }
  };
  if (Error err = RunParts(plan.partCount, maxParallel, hooks)) return {{}, err};
  // Read only after RunParts succeeded, when beforeSlot has run for the last part and the sum
  // covers the whole plan.
  out.crcValid = wholeValid;
  // The sum travels as decimal text: 0xFF becomes "255".
  if (wholeValid) out.crc32 = std::to_string(whole.Sum32());
  return {std::move(out), {}};
}

}  // namespace internal

// Uploads a local file in parts and reports only success or failure. Unlike ParallelUpload it
// opens and measures the file before the initiation, so an unreadable or too small file leaves no
// upload to abort. After the initiation, a failure in the parts or the completion aborts the
// upload and returns that first error.
Error Client::UploadSuperFile(const std::string& bucket, const std::string& object,
                              const std::string& fileName, const std::string& storageClass) {
  const int64_t maxParallel = MaxParallel.load();
  const int64_t multipartSize = MultipartSize.load();
  if (Error err = internal::CheckMaxParallel(maxParallel)) return err;
  auto [file, openErr] = io::File::Open(fileName);
  if (openErr) return openErr;
  auto [size, sizeErr] = file->Size();
  if (sizeErr) return sizeErr;
  // One error covers two cases: a file below the minimum and a configured part size below it. A
  // small file is refused, not sent in a single request.
  if (size < MIN_MULTIPART_SIZE || multipartSize < MIN_MULTIPART_SIZE) {
    return jex::NewJexClientError("multipart size should not be less than 1MB");
  }
  PartPlan plan = PlanSuperFileUpload(size, multipartSize);
  util::log::Debugf("starting upload super file, total parts: %d, part size: %d", plan.partCount,
                    plan.partSize);

  api::InitiateMultipartUploadArgs initArgs;
  initArgs.StorageClass = storageClass;
  auto [init, initErr] = InitiateMultipartUpload(bucket, object, "", &initArgs);
  if (initErr) return initErr;
  const std::string uploadId = init->UploadId;

  auto [uploaded, partsErr] =
      internal::UploadFileParts(*this, file, plan, bucket, object, uploadId, maxParallel,
                                internal::UploadForm::kSuperFile);
  if (partsErr) {
    (void)AbortMultipartUpload(bucket, object, uploadId);  // the first failure is what the caller learns
    return partsErr;
  }
  api::CompleteMultipartUploadArgs completeArgs;
  completeArgs.Parts = std::move(uploaded.parts);
  // Without a valid sum the field stays unset, so the completion never carries a checksum of part
  // of the file.
  if (uploaded.crcValid) completeArgs.ContentCrc32 = uploaded.crc32;
  auto [done, completeErr] = CompleteMultipartUploadFromStruct(bucket, object, uploadId,
                                                               &completeArgs);
  if (completeErr) {
    (void)AbortMultipartUpload(bucket, object, uploadId);  // the first failure is what the caller learns
    return completeErr;
  }
  return {};
}

namespace {

// Writes all n bytes at off.
Error writeAt(io::File& file, const char* p, size_t n, int64_t off) {
  // pwrite may take fewer bytes than asked: if 1000 of 4096 bytes at offset 8192 are written, the
  // next round writes 3096 bytes at 9192. It takes its own offset, so part threads can share one
  // descriptor without moving a common position.
  while (n > 0) {
    ssize_t w = ::pwrite(file.Fd(), p, n, off);
    // Interrupted by a signal before anything was written: repeat the same call.
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could go round forever without progress.
    if (w <= 0) {
      return errors::New(strfmt::Sprintf("write %s: %s", file.Path(),
                                         w < 0 ? std::strerror(errno) : "nothing written"));
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// One download part: a 206 of exactly [first, first+length) copied to the same place in the
// file through a 4096-byte buffer. Anything else (a whole object answered with 200, another
// range, fewer or more bytes) fails the part instead of leaving wrong bytes in the file.
Result<std::string> downloadPart(jex::Client& core, const RukContext& ctx,
                                 const std::shared_ptr<io::File>& file, const std::string& bucket,
                                 const std::string& object, int64_t part, int64_t first,
                                 int64_t length, int64_t total) {
  // HTTP ranges include their last byte: first 4096 with length 4096 ends at 8191.
  const int64_t last = first + length - 1;
  auto [got, err] = api::GetObject(core, bucket, object, &ctx, nullptr, {first, last});
  // Each failure of the part leaves through here, so its log line always names the offset and
  // size.
  auto fail = [&](Error e) -> Result<std::string> {
    util::log::Errorf("download object part(offset:%d, size:%d) failed: %v", first, length, e);
    return {"", e};
  };
  if (err) return fail(err);
  auto closer = io::CloseOnExit(got->Body);
  util::log::Debugf("writing part %d with offset=%d, size=%d", part, first, got->ContentLength);

  // For first 0, length 4096 and total 10000 this is "bytes 0-4095/10000". Because the total must
  // match as well, an object replaced by one of another size since the metadata read is noticed.
  const std::string expected = strfmt::Sprintf("bytes %d-%d/%d", first, last, total);
  // A reply without a length (chunked) is held to the range by the count of bytes below.
  bool lengthDiffers = got->ContentLength != 0 && got->ContentLength != length;
  if (got->ContentRange != expected || lengthDiffers || !got->Body) {
    return fail(errors::New(strfmt::Sprintf(
        "the reply is not the part's range: want a 206 with Content-Range %q, got Content-Range "
        "%q and %d bytes",
        expected, got->ContentRange, got->ContentLength)));
  }
  char buf[4096];
  int64_t written = 0;
  for (;;) {
    auto [n, rerr] = got->Body->Read(buf, sizeof(buf));
    if (n > 0) {
      // Checked before writing, so surplus bytes never land in the range of the next part.
      if (written + static_cast<int64_t>(n) > length) {
        return fail(errors::New(
            strfmt::Sprintf("the reply's body holds more than the part's %d bytes", length)));
      }
      if (Error werr = writeAt(*file, buf, n, first + written)) return fail(werr);
      written += static_cast<int64_t>(n);
    }
    // Looked at after the bytes are written, since a read may return data and an error together.
    // End-of-file is no failure here; the count after the loop decides whether the part is whole.
    if (rerr && !errors::Is(rerr, io::EOF_)) return fail(rerr);
    if (rerr || n == 0) break;
  }
  // A body that ends early would leave a hole in the file. The cause is wrapped, so callers can
  // still test for ErrUnexpectedEOF.
  if (written != length) {
    return fail(errors::Errorf("the reply's body ended after %d of %d bytes: %w", written, length,
                               io::ErrUnexpectedEOF));
  }
  util::log::Debugf("writing part %d done", part);
  // The text is empty because a download part has no ETag to hand on; DownloadSuperFile sets no
  // onSuccess hook.
  return {"", {}};
}

}  // namespace

// Fetches an object into a local file by ranges written in parallel, each at its own offset. The
// file is created first, then the metadata gives the size to split. Any failure after the creation
// removes the file's name, so a partial download is not left under it.
Error Client::DownloadSuperFile(const std::string& bucket, const std::string& object,
                                const std::string& fileName) {
  const int64_t maxParallel = MaxParallel.load();
  const int64_t multipartSize = MultipartSize.load();
  if (Error err = internal::CheckMaxParallel(maxParallel)) return err;
  if (Error err = internal::CheckMultipartSize(multipartSize)) return err;
  auto [file, openErr] = io::File::Create(fileName);
  if (openErr) return openErr;
  // Part threads still in flight after a failure keep their own reference and write into the
  // removed file; the name is free at once.
  auto removeFile = [&] {
    // Leaves file null, so a Close has to come before removeFile, not after it.
    file.reset();
    ::unlink(fileName.c_str());
  };

  auto [meta, metaErr] = GetObjectMeta(bucket, object);
  if (metaErr) {
    (void)file->Close();
    removeFile();
    return metaErr;
  }
  const int64_t size = meta->ContentLength;
  PartPlan plan = PlanSuperFileDownload(size, multipartSize);
  util::log::Debugf("starting download super file, total parts: %d, part size: %d",
                    plan.partCount, plan.partSize);

  PartRunnerHooks hooks;
  hooks.guardName = "downloadSuperFile";
  hooks.makeJob = [&](int64_t j) -> PartJob {
    // Each job holds its own reference to the file, which keeps it open for a thread that outlasts
    // this call. The object's full size goes along to be compared with the reply's range.
    return [core = Core(), ctx = NewRukContext(), file, bucket, object, j,
            first = plan.Offset(j), length = plan.Length(j), size]() {
      return downloadPart(*core, ctx, file, bucket, object, j, first, length, size);
    };
  };
  if (Error err = RunParts(plan.partCount, maxParallel, hooks)) {
    // No Close on this path: a part thread may still be writing, and the number of a closed
    // descriptor can be reused for another file.
    removeFile();
    return err;
  }
  // Every part has reported, so no part thread writes any more.
  if (Error err = file->Close()) {
    // A close can report a write error that came late, so the content is not relied on and the
    // download counts as failed.
    removeFile();
    return err;
  }
  return {};
}

}  // namespace tarnwell::ruk
