// The object requests' replies read from their text.
#include <nlohmann/json.hpp>

#include "jex/response.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/object_attrs.h"
#include "services/ruk/api/object_ops.h"

namespace tarnwell::ruk::api {
namespace {

template <class T>
Error decodeReply(std::string_view text, T* record) {
  auto [doc, err] = jex::DecodeFirstJsonValue(text);
  if (err) return err;
  return FromJson(doc, record);
}

}  // namespace

Error DecodeReply(std::string_view text, GetObjectAclResult* r) { return decodeReply(text, r); }
Error DecodeReply(std::string_view text, PutObjectResult* r) { return decodeReply(text, r); }
Error DecodeReply(std::string_view text, InitiateMultipartUploadResult* r) {
  return decodeReply(text, r);
}
Error DecodeReply(std::string_view text, CompleteMultipartUploadResult* r) {
  return decodeReply(text, r);
}
Error DecodeReply(std::string_view text, ListPartsResult* r) { return decodeReply(text, r); }
Error DecodeReply(std::string_view text, ListMultipartUploadsResult* r) {
  return decodeReply(text, r);
}
Error DecodeReply(std::string_view text, CopyObjectResult* r) { return decodeReply(text, r); }
Error DecodeReply(std::string_view text, DeleteMultipleObjectsResult* r) {
  return decodeReply(text, r);
}
Error DecodeReply(std::string_view text, GetObjectTagResult* r) { return decodeReply(text, r); }
Error DecodeReply(std::string_view text, FetchObjectResult* r) { return decodeReply(text, r); }

}  // namespace tarnwell::ruk::api
