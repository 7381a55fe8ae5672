/*
 * Signs requests with a key derived for a span of time and offers an object client that uses this
 * signer. Sign settles the time span and the headers, then Authorization takes the text to hash
 * and the two name lists from one CosCanonicalOf call, so the lists sent match what was signed.
 * Sign builds the canonical form a second time only for the masked trace. The client's methods
 * pass straight on to the core object client.
 */
#include "vendor_clients/cos/cos.h"

#include <algorithm>
#include <vector>

#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::vendor_clients::cos {

namespace {

// Expects a lower-case name. A header not listed here is signed, so changing it after signing
// breaks the signature.
bool unsignedHeader(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" ||
         lower == "transfer-encoding" || lower == "content-length";
}

// name=value pairs with lower-case escaped names, sorted by name; the list of names and the
// joined text.
std::pair<std::string, std::string> keyValues(
    const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [n, v] : raw) {
    // Lower-casing follows escaping, so the hex digits of an escape in a name become lower case
    // too, while values stay as EscapeQuery writes them. Pairs (B, 2) and (a, 1) end as the list
    // "a;b" and the text "a=1&b=2".
    items.emplace_back(strings::ToLower(common::EscapeQuery(n)), common::EscapeQuery(v));
  }
  std::sort(items.begin(), items.end());
  std::string list, text;
  for (const auto& [n, v] : items) {
    if (!list.empty()) {
      list += ';';
      text += '&';
    }
    list += n;
    text += n + "=" + v;
  }
  return {list, text};
}

}  // namespace

CosCanonical CosCanonicalOf(const common::Request& req) {
  std::vector<std::pair<std::string, std::string>> params, headers;
  for (const auto& q : req.Query) params.emplace_back(q.Name, q.Value);
  bool host = false;
  for (const auto& [n, v] : req.Header) {
    std::string lower = strings::ToLower(n);
    if (unsignedHeader(lower)) continue;
    host = host || lower == "host";
    headers.emplace_back(n, std::string(strings::TrimSpace(v)));
  }
  // A Host header in the request takes precedence; req.Host is signed only when there is none.
  if (!host) headers.emplace_back("host", req.Host);
  auto [paramList, paramText] = keyValues(params);
  auto [headerList, headerText] = keyValues(headers);
  CosCanonical c;
  c.HttpString = strings::ToLower(req.Method) + "\n" + http::PercentDecode(req.Path) + "\n" +
                 paramText + "\n" + headerText + "\n";
  c.HeaderList = headerList;
  c.ParamList = paramList;
  return c;
}

std::string CosSigner::Authorization(const common::Request& req, const std::string& keyTime) const {
  CosCanonical c = CosCanonicalOf(req);
  // The hex text, not the raw digest, is the key of the second HMAC; raw bytes would give a
  // different signature.
  const std::string signKey = util::HexEncode(util::HmacSha1(creds_.SecretKey, keyTime));
  const std::string toSign = "sha1\n" + keyTime + "\n" + util::Sha1Hex(c.HttpString) + "\n";
  const std::string signature = util::HexEncode(util::HmacSha1(signKey, toSign));
  return "q-sign-algorithm=sha1&q-ak=" + creds_.AccessKey + "&q-sign-time=" + keyTime +
         "&q-key-time=" + keyTime + "&q-header-list=" + c.HeaderList +
         "&q-url-param-list=" + c.ParamList + "&q-signature=" + signature;
}

Result<std::string> CosSigner::Sign(common::Request& req,
                                    std::chrono::system_clock::time_point now) const {
  for (const auto& [name, value] : req.Header) {
    if (!http::ValidHeaderName(name) || !http::ValidHeaderValue(value)) {
      return {{}, errors::Errorf("header %q cannot be signed as it would be sent", name)};
    }
  }
  req.Header.Del("Authorization");
  // With now at 1000 and a lifetime of 3600 seconds, the key time is "940;4600": the minute taken
  // off the start is added back, so the end counts from now.
  const int64_t start = common::UnixSeconds(now) - 60;
  const std::string keyTime = strfmt::Sprintf("%d;%d", start, start + 60 + lifetime_.count());
  std::string auth = Authorization(req, keyTime);
  // Authorization has no error result; a failed last HMAC shows as nothing after "q-signature=".
  // The test relies on that field staying last.
  if (strings::HasSuffix(auth, "q-signature=")) {
    return {{}, errors::New("cos signature: the HMAC could not be made")};
  }
  req.Header.Set("Authorization", auth);
  // Authorization is now set, but it is not a signed header, so this yields the same text that was
  // signed.
  CosCanonical c = CosCanonicalOf(req);
  std::vector<std::string> lines = strings::Split(c.HttpString, "\n");
  // The parameter and header lines hold escaped values of possibly secret names.
  std::string shown = lines[0] + "\n" + lines[1] + "\n" + http::MaskQuery(lines[2]) + "\n";
  std::vector<std::string> shownHeaders;
  for (const std::string& kv : strings::Split(lines[3], "&")) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    shownHeaders.push_back(kv.substr(0, eq) + "=" +
                           http::MaskHeaderValue(kv.substr(0, eq), kv.substr(eq + 1)));
  }
  shown += strings::Join(shownHeaders, "&") + "\n";
  return {"http string:\n" + shown + "key time: " + keyTime, {}};
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  // The signer is given no lifetime, so its default of one hour applies.
  auto [core, err] = common::NewObjectClient(
      config, common::Addressing::kBucketHost,
      std::make_shared<CosSigner>(common::Credentials{config.AccessKey, config.SecretKey}),
      "x-cos-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core), {}};
}

Result<common::ObjectReply> Client::HeadObject(std::string_view key, const Context& ctx) const {
  // The bucket argument is empty here and in the two calls below, because the endpoint's host
  // already names the bucket.
  return core_->HeadObject("", key, ctx);
}

Result<common::ObjectReply> Client::GetObject(std::string_view key, const common::GetOptions& read,
                                              const Context& ctx) const {
  return core_->GetObject("", key, read, ctx);
}

Result<common::AccessControlPolicy> Client::GetObjectAcl(std::string_view key,
                                                         const Context& ctx) const {
  return core_->GetObjectAcl("", key, ctx);
}

}  // namespace tarnwell::vendor_clients::cos
