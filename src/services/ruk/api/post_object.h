// Form uploads and presigned URLs: PostObject writes an object through a multipart form whose
// policy (bucket, key, size range, expiry) is signed with the client's secret key, and
// GeneratePresignedUrlInternal makes a URL whose query carries a complete "jex-auth-v1"
// authorization (and any session token), so whoever holds it can make that one request until it
// expires. MultipartFormWriter is the form writer of the uploads.
//
// Thread-safety: the functions keep no state; a form writer belongs to one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/signer.h"
#include "base/errors.h"
#include "jex/client.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct PostObjectArgs {
  std::chrono::nanoseconds Expiration{0};  // the policy expires this long after the call
  int64_t ContentLengthLower = 0;          // smallest object size the policy allows
  int64_t ContentLengthUpper = 0;          // largest
};

struct PostObjectResult {
  std::string ETag;  // without the surrounding double quotes
  std::string ContentMD5;
  std::string ContentCrc32;
};

// A multipart/form-data body built in memory with a fresh random boundary.
class MultipartFormWriter : public FormFieldWriter {
 public:
  MultipartFormWriter();
  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" + Boundary().
  std::string ContentType() const;
  // A plain field. A name holding CR, LF or NUL is refused (it would end the part's header).
  Error WriteField(const std::string& name, const std::string& value) override;
  // A form-data part with no file name and no content type, holding content whole.
  Error WritePart(const std::string& name, std::string_view content);
  // The closing boundary; the form is complete after it.
  void Close();
  const std::string& Bytes() const { return form_; }
  std::string TakeBytes() { return std::move(form_); }

 private:
  std::string boundary_;
  std::string form_;
};

// The policy document: {"conditions":[{"bucket":b},{"key":k},["content-length-range",lo,hi]],
// "expiration":expiration}, compact. Fails when a text is not valid UTF-8.
Result<std::string> PostPolicyJson(const std::string& bucket, const std::string& object,
                                   int64_t lower, int64_t upper, const std::string& expiration);
// The moment now + after in UTC as "YYYY-MM-DDThh:mm:ssZ" (whole seconds).
std::string PolicyExpiration(std::chrono::system_clock::time_point now,
                             std::chrono::nanoseconds after);

// args null: "post object argument is nil."; the client must hold credentials (their secret key
// signs the policy).
tarnwell::Result<std::shared_ptr<PostObjectResult>> PostObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    std::string_view content, const PostObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options = {});

// The URL, or the empty text when the bucket name (any method) or the object key (GET) is
// refused, or when the configuration holds no credentials. method empty: "GET";
// expireInSeconds 0: the validity of the configuration's sign options. The headers given are
// signed but not part of the URL: whoever uses it sends them (and the same "Host").
std::string GeneratePresignedUrlInternal(const jex::JexClientConfiguration& configuration,
                                         const auth::Signer& signer, const std::string& bucket,
                                         const std::string& object, int64_t expireInSeconds,
                                         const std::map<std::string, std::string>* headers,
                                         const std::string& method,
                                         const std::map<std::string, std::string>* params,
                                         bool pathStyle);

}  // namespace tarnwell::ruk::api
