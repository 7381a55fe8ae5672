// Pieces that the request functions of this package share and callers outside it do not need:
// decoding of the service's JSON members (keys without regard to letter case, a member of the
// wrong type is an error, an absent one leaves the field) and the common steps of the request
// shape. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "jex/client.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api::internal {

using Json = nlohmann::ordered_json;

Error typeError(std::string_view key);
Error readText(const Json& j, std::string_view key, std::string* out);
Error readFlag(const Json& j, std::string_view key, bool* out);
Error readInt(const Json& j, std::string_view key, int64_t* out);
Error readTexts(const Json& j, std::string_view key, std::vector<std::string>* out);
// A member that must be an object when present; null when absent.
Result<const Json*> member(const Json& j, std::string_view key);
// A member that must be a list when present; null when absent.
Result<const Json*> list(const Json& j, std::string_view key);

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
