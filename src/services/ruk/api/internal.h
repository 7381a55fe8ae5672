// Pieces that the request functions of this package share and callers outside it do not need:
// the JSON of the grants and of a completion's reply (object_json.cc), the reading of a reply's
// body and the common steps of the request shape. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json_codec.h"
#include "jex/client.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api::internal {

// A grant in a bucket record's JSON, by the grant's own rules (the object's ACL bodies carry
// the same grants): written in w's escapes; read from r's next value, which must be an object
// ("json: cannot unmarshal grant: wrong type").
Error writeGrant(jsoncodec::Writer& w, const GrantType& g);
Error readGrant(jsoncodec::Reader& r, GrantType* g);
// A completion's reply read as DecodeReply reads one: the record, and the "code", "message" and
// "requestId" of a failure the service reports inside it.
Error decodeCompletion(std::string_view text, CompleteMultipartUploadResult* r, std::string* code,
                       std::string* message, std::string* requestId);
// The reply's body read into record with DecodeReply; the body is closed on every path.
template <class T>
Error readReply(RukResponse& resp, T* record) {
  return resp.ParseJsonText([record](std::string_view text) { return DecodeReply(text, record); });
}

// The service's ETag without the double quotes around it.
std::string trimQuotes(std::string etag);
void closeBody(const RukResponse& resp);
// "Handle options occur error: %s" as a JexClientError.
Error handleOptionsFailed(const Error& err);
// The end of every request shape: the caller's (and the function's) options, the send, the
// status test. ctx null: the default context.
Error send(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext* ctx,
           const std::vector<Option>& options);
// Runs the trackers in order; "handle request tracker failed: %s" for the first that fails.
Error runTrackers(RukRequest& req);
// An error the service reports inside a reply of a successful status, by the "code" of its JSON
// body (a copy that did not happen; a completion that failed while the object was assembled,
// after the status had gone out): the JexServiceError of that code, message and request id with
// status 500. None when code is empty.
Error errorInSuccessfulReply(const std::string& code, const std::string& message,
                             const std::string& requestId);

}  // namespace tarnwell::ruk::api::internal
