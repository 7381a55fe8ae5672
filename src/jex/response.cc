#include "jex/response.h"

#include <limits>
#include <optional>

#include "base/json_codec.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/header_url.h"

namespace tarnwell::jex {
namespace {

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

// The members of an error body. Absent, or null as the last of several members of one key, a
// member leaves what the status gave.
struct ErrorBody {
  std::optional<std::string> Code;
  std::optional<std::string> Message;
  std::optional<std::string> RequestId;
  std::optional<int> StatusCode;
};

template <class V>
void fields(V& v, ErrorBody& b) {
  v("Code", b.Code);
  v("Message", b.Message);
  v("RequestId", b.RequestId);
  v("StatusCode", b.StatusCode);
}

// Keys in any case, the last of several members of one key; any value that does not fit fails
// the whole body (which then becomes "MalformedJSON").
struct ErrorBodyStyle : jsoncodec::DefaultStyle {
  static constexpr bool kFoldKeys = true;
  static constexpr bool kNullResets = true;
  template <class V>
  static void Fields(V& v, ErrorBody& b) {
    fields(v, b);
  }
  static Error Fail(const jsoncodec::Where&, jsoncodec::Want, jsoncodec::Kind,
                    const jsoncodec::Number*, const Error*) {
    return errors::New("json: wrong type");
  }
};

// Fills se from the body's first JSON value (what follows it is not looked at); false when that
// is not JSON, not an object or null, or has a member of the wrong type. A leading byte order
// mark and any depth of nesting are taken.
bool DecodeServiceError(std::string_view body, JexServiceError* se) {
  if (strings::HasPrefix(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  jsoncodec::Reader r(body, std::numeric_limits<int>::max());
  ErrorBody b;
  if (jsoncodec::Decode<ErrorBodyStyle>(r, b)) return false;
  if (b.Code) se->Code = std::move(*b.Code);
  if (b.Message) se->Message = std::move(*b.Message);
  if (b.RequestId) se->RequestId = std::move(*b.RequestId);
  if (b.StatusCode) se->StatusCode = *b.StatusCode;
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
    if (!DecodeServiceError(body, &se)) {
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
  auto [text, rerr] = io::ReadAllLimit(*stream, kMaxJsonReplyBytes, "reply");
  (void)stream->Close();
  if (rerr) return rerr;
  if (strings::TrimSpace(text).empty()) return io::EOF_;
  return decode ? decode(text) : Error();
}

}  // namespace tarnwell::jex
