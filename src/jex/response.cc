#include "jex/response.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/header_url.h"

namespace tarnwell::jex {
namespace {

// An istream over memory the caller keeps alive, so decoding copies nothing.
class MemoryBuf : public std::streambuf {
 public:
  MemoryBuf(const char* p, size_t n) {
    char* b = const_cast<char*>(p);
    setg(b, b, b + n);
  }
};

// Reads at most limit bytes; cut tells whether more was there.
std::string ReadCapped(io::Reader& r, int64_t limit, bool* cut) {
  std::string out;
  char buf[32 * 1024];
  *cut = false;
  while (true) {
    auto [n, err] = r.Read(buf, sizeof(buf));
    size_t room = static_cast<size_t>(limit) - out.size();
    if (n > room) {
      out.append(buf, room);
      *cut = true;
      break;
    }
    out.append(buf, n);
    if (err) break;  // the end, or a failure: what arrived before it is used
  }
  return out;
}

// The code of an error reply without a body.
std::string CodeFromStatus(int status, const std::string& statusText) {
  switch (status) {
    case 400:
      return "InvalidHTTPRequest";
    case 403:
      return "AccessDenied";
    case 412:
      return "PreconditionFailed";
    case 500:
      return "InternalError";
    default: {
      std::vector<std::string> parts = strings::Split(statusText, " ");
      std::string code;
      for (size_t i = 1; i < parts.size(); ++i) code += parts[i];
      return code;
    }
  }
}

// Fills the fields the document has; false when a present field has the wrong type or the value
// is not an object.
bool DecodeServiceError(const nlohmann::ordered_json& doc, JexServiceError* se) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  auto text = [&](const char* key, std::string* field) {
    const auto* v = JsonFieldFold(doc, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *field = v->get<std::string>();
    return true;
  };
  if (!text("Code", &se->Code) || !text("Message", &se->Message) ||
      !text("RequestId", &se->RequestId)) {
    return false;
  }
  if (const auto* v = JsonFieldFold(doc, "StatusCode"); v && !v->is_null()) {
    if (!v->is_number_integer()) return false;
    int64_t n = v->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return false;
    se->StatusCode = static_cast<int>(n);
  }
  return true;
}

// Where a redirect pointed, for an error text: scheme and host only.
std::string redirectTarget(const std::string& location) {
  if (location.empty()) return "no location";
  auto [url, err] = http::Url::Parse(location);
  if (err || url.Host.empty()) return "a relative location";
  return url.Scheme + "://" + url.Host;
}

}  // namespace

Error RefuseUnfollowedRedirect(const http::Request& req, JexResponse& resp) {
  int status = resp.StatusCode();
  if (status < 300 || status > 399) return {};
  if (status == 304 &&
      (!req.Header("If-None-Match").empty() || !req.Header("If-Modified-Since").empty())) {
    return {};
  }
  if (auto body = resp.Body()) (void)body->Close();
  std::string message = strfmt::Sprintf("redirect (status %d) to %s is not followed", status,
                                        redirectTarget(resp.Header("Location")));
  // The standard reason as the code ("TemporaryRedirect"), not the server's phrase.
  std::string code;
  for (char c : http::StatusText(status)) {
    if (c != ' ') code += c;
  }
  if (code.empty()) code = "Redirect";
  return NewJexServiceError(std::move(code), std::move(message), resp.RequestId(), status);
}

const nlohmann::ordered_json* JsonFieldFold(const nlohmann::ordered_json& object,
                                            std::string_view key) {
  if (!object.is_object()) return nullptr;
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

Result<nlohmann::ordered_json> DecodeFirstJsonValue(std::string_view text) {
  if (strings::TrimSpace(text).empty()) return {{}, io::EOF_};
  MemoryBuf buf(text.data(), text.size());
  std::istream in(&buf);
  nlohmann::ordered_json doc;
  try {
    in >> doc;  // the stream form stops after the first value
  } catch (const nlohmann::json::exception& e) {
    return {{}, errors::New(e.what())};
  }
  return {std::move(doc), {}};
}

std::shared_ptr<const JexServiceError> JexResponse::ServiceError() const {
  return errors::As<JexServiceError>(serviceError_);
}

bool JexResponse::IsFail() const { return response_.StatusCode() >= 400; }

std::string JexResponse::Header(const std::string& key) const { return response_.GetHeader(key); }

std::map<std::string, std::string> JexResponse::Headers() const { return response_.GetHeaders(); }

std::shared_ptr<io::ReadCloser> JexResponse::Body() const { return response_.Body(); }

void JexResponse::ParseResponse() {
  statusCode_ = response_.StatusCode();
  statusText_ = response_.StatusText();
  requestId_ = response_.GetHeader("x-jex-request-id");
  debugId_ = response_.GetHeader("x-jex-debug-id");
  if (statusCode_ < 400) return;

  JexServiceError se("", statusText_, requestId_, statusCode_);
  std::string body;
  bool cut = false;
  if (auto stream = response_.Body()) {
    body = ReadCapped(*stream, kMaxErrorBodyBytes, &cut);
    (void)stream->Close();
  }
  if (!body.empty()) {
    auto [doc, err] = DecodeFirstJsonValue(body);
    if (err || !DecodeServiceError(doc, &se)) {
      se = JexServiceError("MalformedJSON", "Service json error message decode failed", requestId_,
                           statusCode_);
    }
    if (cut) {
      se.Message += " (error body cut at " + std::to_string(kMaxErrorBodyBytes) + " bytes)";
    }
  } else {
    se.Code = CodeFromStatus(statusCode_, statusText_);
    se.Message = statusText_;
  }
  serviceError_ = MakeError<JexServiceError>(std::move(se));
}

Error JexResponse::ParseJsonText(const std::function<Error(std::string_view)>& decode) {
  auto stream = response_.Body();
  if (!stream) return io::EOF_;
  auto [text, rerr] = io::ReadAll(*stream);
  (void)stream->Close();
  if (rerr) return rerr;
  if (strings::TrimSpace(text).empty()) return io::EOF_;
  return decode ? decode(text) : Error();
}

Error JexResponse::ParseJsonBody(
    const std::function<Error(const nlohmann::ordered_json&)>& decode) {
  return ParseJsonText([&](std::string_view text) -> Error {
    auto [doc, err] = DecodeFirstJsonValue(text);
    if (err) return err;
    return decode ? decode(doc) : Error();
  });
}

}  // namespace tarnwell::jex
