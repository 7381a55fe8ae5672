/*
 * Maps named values onto outgoing requests and reply headers onto typed fields. An option writes
 * one entry, tagged with its kind, into a table; each handler runs a list into a fresh table and
 * applies the entries of its own kind to a request, a form, a context or a client. Replies go the
 * other way: a get option ties a header name to a field, and a header that is present is parsed
 * into it. Builders answer an unusable value with an empty option, which is skipped when the list
 * runs. User metadata, tag and date checks and the CRC-64 comparison complete the set.
 */
#include "services/ruk/api/options.h"

#include <array>

#include "base/strings.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "services/ruk/api/object.h"
#include "util/crc.h"
#include "util/log/log.h"
#include "util/mime.h"
#include "util/util.h"

namespace tarnwell::ruk::api {
namespace {

// The 26 optional headers a request function may copy from its arguments.
const std::set<std::string>& allowedOptionalHeaders() {
  // Built on the first call and shared afterwards. The match is exact, case included, and
  // setOptionalNullHeaders drops other names without an error, so a new optional header has to be
  // listed here too.
  static const std::set<std::string> names = {
      "Etag",
      "Expires",
      "Content-Md5",
      "Content-Type",
      "Cache-Control",
      "Content-Range",
      "Last-Modified",
      "Content-Encoding",
      "Content-Disposition",
      "x-jex-object-type",
      "x-jex-content-crc32",
      "x-jex-content-crc32c",
      "x-jex-content-sha256",
      "x-jex-object-expires",
      "x-jex-forbid-overwrite",
      "x-jex-copy-source-range",
      "x-jex-next-append-offset",
      "x-jex-content-crc32c-flag",
      "x-jex-copy-source-if-match",
      "x-jex-server-side-encryption",
      "x-jex-copy-source-if-none-match",
      "x-jex-copy-source-if-modified-since",
      "x-jex-copy-source-if-unmodified-since",
      "x-jex-server-side-encryption-customer-key",
      "x-jex-server-side-encryption-ruk-kms-key-id",
      "x-jex-server-side-encryption-customer-key-md5",
  };
  return names;
}

constexpr std::string_view kUserMetaPrefix = "x-jex-meta-";

// Runs the options in order into one fresh table; the first failure ends the run.
Result<OptionTable> runOptions(const std::vector<Option>& options) {
  // The table is keyed by name alone. A later option replaces an earlier one of the same name
  // together with its kind, so a header and a parameter with one name cannot both survive.
  OptionTable table;
  for (const auto& opt : options) {
    // An empty option is how a builder says that there is nothing to send; it has to be skipped,
    // not called.
    if (!opt) continue;
    // The entries gathered so far are thrown away, so a handler applies nothing from a list that
    // failed.
    if (Error err = opt(table)) return {{}, err};
  }
  return {std::move(table), {}};
}

// Gives null instead of throwing when the stored type differs. The type must match exactly: a
// stored const char* is not found as std::string. The pointer leads into v, so the table has to
// outlive it.
template <class T>
const T* valueAs(const optionValue& v) {
  return std::any_cast<T>(&v.Value);
}

// Query-component escaping: a blank becomes "+", every byte but letters, digits and "-_.~"
// becomes "%XX".
std::string queryEscape(std::string_view text) {
  // A "%20" in the encoded text can come from a blank alone, because a percent sign in the input
  // is itself escaped: "a b" ends as "a+b", while the input "%20" ends as "%2520".
  std::string encoded = util::UriEncode(text, true);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      // Skips two of the three characters; the loop's own increment skips the third.
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// ASCII digits alone pass; a sign, a blank or an empty text fails. That makes it the precondition
// for toInt.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that isDigits accepted, and checks neither characters nor overflow. The callers
// pass at most four digits: "1994" builds up as 1, 19, 199, 1994.
int toInt(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Returns false for any other spelling, such as "yes" or "tRUE", and then leaves *out unset, so
// the result must be tested before the flag is used.
bool parseFlag(const std::string& v, bool* out) {
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(v)) {
    *out = true;
    return true;
  }
  if (no.count(v)) {
    *out = false;
    return true;
  }
  return false;
}

// The type of the target field chooses the parser. A value that cannot be parsed leaves the field
// as it was and reports nothing.
void store(const GetTarget& target, const std::string& value) {
  std::visit(
      [&](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if (!field) return;
        if constexpr (std::is_same_v<T, std::string>) {
          *field = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          bool b;
          if (parseFlag(value, &b)) *field = b;
        } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
          auto [n, err] = strings::ParseInt(value, 10, 64);
          if (err) return;
          if constexpr (std::is_same_v<T, int>) {
            // The parse is done in 64 bits, so "3000000000" succeeds there but does not fit an
            // int; the field keeps its old value rather than a truncated one.
            if (n < INT32_MIN || n > INT32_MAX) return;
          }
          *field = static_cast<T>(n);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // Pieces are appended to what the vector already holds: "GET,PUT" adds two entries.
          for (auto& piece : strings::Split(value, ",")) field->push_back(std::move(piece));
        }
        // A table target is filled from the user-metadata headers, not from one header.
      },
      target);
}

}  // namespace

// The option keeps a pointer to the field, not a copy, so the field must still exist when the
// reply is handled. A null target registers nothing, and of two options for one header the later
// one counts.
GetOption getHeader(std::string key, GetTarget target) {
  return [key = std::move(key), target](GetOptionTable& table) -> Error {
    bool absent = std::visit([](auto* p) { return p == nullptr; }, target);
    if (!absent) table[key] = target;
    return {};
  };
}

// The option owns its key and value and copies them into the table on each run. It must not move
// them out, since one list can be run more than once, as HandleRukClientOptions does.
Option setHeader(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](OptionTable& table) -> Error {
    table[key] = optionValue{value, std::string(HttpHeader)};
    return {};
  };
}

Option setParameter(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](OptionTable& table) -> Error {
    table[key] = optionValue{value, std::string(HttpParameter)};
    return {};
  };
}

// Entries of this kind are picked up by handlePostOptions; handleOptions passes over them.
Option setPostField(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](OptionTable& table) -> Error {
    table[key] = optionValue{value, std::string(PostField)};
    return {};
  };
}

bool validCannedAcl(const std::string& acl) {
  return acl == "private" || acl == "public-read" || acl == "public-read-write";
}

bool validStorageClass(const std::string& storageClass) {
  return VALID_STORAGE_CLASS_TYPE.count(storageClass) > 0;
}

// These are the headers that handleOptions counts to refuse two ways of setting an ACL in one
// request.
bool isAclHeaderkey(const std::string& key) {
  return key == "x-jex-acl" || key == "x-jex-grant-read" || key == "x-jex-grant-full-control";
}

// Accepts one fixed layout. The weekday has to be a known name but is not compared with the date.
bool isHttpDate(std::string_view v) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Comes first because the fixed positions read below exist only in a text of this length.
  if (v.size() != 29) return false;
  if (std::find(days.begin(), days.end(), v.substr(0, 3)) == days.end()) return false;
  // In the sample date the day starts at position 5, the month at 8, the year at 12 and the time
  // fields at 17, 20 and 23; the characters tested here are the separators between them.
  if (v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v.substr(25) != " GMT") {
    return false;
  }
  auto month = std::find(months.begin(), months.end(), v.substr(8, 3));
  if (month == months.end()) return false;
  auto day = v.substr(5, 2), year = v.substr(12, 4), hh = v.substr(17, 2), mm = v.substr(20, 2),
       ss = v.substr(23, 2);
  // Has to precede toInt, which would turn other characters into meaningless numbers.
  if (!isDigits(day) || !isDigits(year) || !isDigits(hh) || !isDigits(mm) || !isDigits(ss)) {
    return false;
  }
  int d = toInt(day), y = toInt(year), m = static_cast<int>(month - months.begin()) + 1;
  static constexpr std::array<int, 12> mdays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year, 1900 is not because it divides by 100, and 2000 is because it divides by
  // 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table holds 29 for February, so a common year is the case that needs cutting back to 28.
  int maxDay = (m == 2 && !leap) ? 28 : mdays[m - 1];
  // A second of 60 is let through for leap seconds.
  return d >= 1 && d <= maxDay && toInt(hh) <= 23 && toInt(mm) <= 59 && toInt(ss) <= 60;
}

// A header option when the value passed its check, else the absent option.
Option headerIf(bool ok, const char* key, std::string value) {
  return ok ? setHeader(key, std::move(value)) : Option();
}

Option ContentMD5(const std::string& v) { return headerIf(!v.empty(), "Content-Md5", v); }
Option CannedAcl(const std::string& v) { return headerIf(validCannedAcl(v), "x-jex-acl", v); }
Option Process(const std::string& v) { return headerIf(!v.empty(), "x-jex-process", v); }
Option StorageClass(const std::string& v) {
  return headerIf(validStorageClass(v), "x-jex-storage-class", v);
}
Option IfMatch(const std::string& v) { return headerIf(!v.empty(), "If-Match", v); }
Option VersionId(const std::string& v) {
  // Sent as a query parameter, unlike its neighbours, which are headers.
  return v.empty() ? Option() : setParameter("versionId", v);
}
Option IfNoneMatch(const std::string& v) { return headerIf(!v.empty(), "If-None-Match", v); }
// A date in any other form gives the absent option, so the request is sent without the condition
// instead of failing.
Option IfModifiedSince(const std::string& v) {
  return headerIf(isHttpDate(v), "If-Modified-Since", v);
}
Option IfUnModifiedSince(const std::string& v) {
  return headerIf(isHttpDate(v), "If-Unmodified-Since", v);
}
Option TrafficLimit(int64_t v) {
  return headerIf(v >= TRAFFIC_LIMIT_MIN && v <= TRAFFIC_LIMIT_MAX, "x-jex-traffic-limit",
                  std::to_string(v));
}
// The escaped text is sent, not the caller's: "k=a b" goes out as "k=a+b".
Option TaggingStr(const std::string& tagStr) {
  auto [valid, escaped] = validObjectTagging(tagStr);
  return headerIf(!tagStr.empty() && valid, "x-jex-tagging", escaped);
}
Option ObjectExpires(int days) {
  return headerIf(days > 0, "x-jex-object-expires", std::to_string(days));
}

Option SetPostField(const std::string& key, const std::string& value) {
  if (value.empty()) return {};
  return setPostField(key, value);
}

// Applies headers and parameters to req and passes over entries of other kinds or with a value
// that is not a string.
Error handleOptions(RukRequest& req, const std::vector<Option>& options) {
  auto [table, err] = runOptions(options);
  if (err) return err;
  int aclHeaders = 0;
  for (const auto& [key, v] : table) {
    const std::string* text = valueAs<std::string>(v);
    if (!text) continue;
    if (v.Type == HttpHeader) {
      req.SetHeader(key, *text);
      if (isAclHeaderkey(key)) ++aclHeaders;
    } else if (v.Type == HttpParameter) {
      req.SetParam(key, *text);
    }
  }
  // Counts entries from this option list, not headers already on the request. A canned ACL beside
  // a read grant makes two and fails. The headers have been set by then, so after an error the
  // request should not be sent.
  if (aclHeaders >= 2) {
    return jex::NewJexClientError("RUK only support one acl setting method at the same time");
  }
  return {};
}

Error handlePostOptions(FormFieldWriter& w, const std::vector<Option>& options) {
  auto [table, err] = runOptions(options);
  if (err) return err;
  for (const auto& [key, v] : table) {
    const std::string* text = valueAs<std::string>(v);
    if (v.Type != PostField || !text) continue;
    // Fields written before the failure stay in the form, so the form is incomplete after an
    // error.
    if (Error werr = w.WriteField(key, *text)) return werr;
  }
  return {};
}

// Unknown keys and values of the wrong type are passed over, and the context keeps what it had.
Error handleRukContextOptions(RukContext& ctx, const std::vector<Option>& options) {
  auto [table, err] = runOptions(options);
  if (err) return err;
  for (const auto& [key, v] : table) {
    if (v.Type != RukContextKind) continue;
    if (key == API_VERSION) {
      if (const auto* text = valueAs<std::string>(v)) ctx.ApiVersion = *text;
    } else if (key == ENABLE_CALC_MD5) {
      if (const auto* flag = valueAs<bool>(v)) ctx.EnableCalcMd5 = *flag;
    }
  }
  return {};
}

Error handleJexClientOptions(jex::Client& client, const std::vector<Option>& options) {
  // The HTTP client is a member of the concrete class, hence the cast. Any other implementation is
  // refused before the options are run.
  auto* core = dynamic_cast<jex::JexClient*>(&client);
  if (!core) return errors::New("unknown jexClient type");
  auto [table, err] = runOptions(options);
  if (err) return err;
  for (const auto& [key, v] : table) {
    if (v.Type != JexClientKind || key != HTTP_CLIENT) continue;
    // A null client pointer is ignored, so the one in use is not replaced by nothing.
    if (const auto* hc = valueAs<std::shared_ptr<http::Client>>(v); hc && *hc) {
      core->HTTPClient = *hc;
    }
  }
  return {};
}

// Runs the whole list twice, each time into a fresh table from which one kind is taken. When the
// second step fails, the changes made to ctx by the first remain.
Error HandleRukClientOptions(jex::Client& client, RukContext& ctx,
                             const std::vector<Option>& options) {
  if (Error err = handleRukContextOptions(ctx, options)) {
    return jex::NewJexClientError(strfmt::Sprintf("RukContext Options: %s", err.Text()), err);
  }
  if (Error err = handleJexClientOptions(client, options)) {
    return jex::NewJexClientError(strfmt::Sprintf("JexClient Options: %s", err.Text()), err);
  }
  return {};
}

namespace {

// Whether the canonical form of a reply header's name is key, without building it: the reply's
// header table is looked up as a map from canonical names would be.
bool canonicalNameIs(std::string_view name, std::string_view key) {
  // Changing letter case does not alter the length, so names of different length are ruled out at
  // once.
  if (name.size() != key.size()) return false;
  if (!http::ValidHeaderName(name)) return name == key;  // kept as sent, like the canonical form
  // A letter is raised at the start and after each dash and lowered elsewhere: "ETag" is compared
  // as "Etag" and "x-jex-acl" as "X-Jex-Acl". The key must already be in that form, or nothing
  // matches it.
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[i]) return false;
    upper = c == '-';
  }
  return true;
}

// The first value of the reply header whose canonical name is key; null when there is none.
const std::string* replyHeader(const http::Header& header, std::string_view key) {
  // The pointer leads into the reply's header table and is good only while the reply lives.
  for (const auto& [name, value] : header) {
    if (canonicalNameIs(name, key)) return &value;
  }
  return nullptr;
}

// Null when there is no HTTP response behind the reply; callers then leave their fields untouched.
const http::Header* replyHeaders(const RukResponse& resp) {
  const auto& hr = resp.HttpResponse().HttpResponse();
  return hr ? &hr->Header : nullptr;
}

// The user-metadata headers into dst, each under its name after the prefix in canonical form;
// the first value of a header sent twice.
void storeUserMeta(const http::Header& header, std::map<std::string, std::string>& dst) {
  const std::string prefix = toHttpHeaderKey(kUserMetaPrefix);
  std::map<std::string, std::string> found;
  for (const auto& [name, value] : header) {
    // A comparison that ignores case sorts out unrelated headers before a canonical name is built
    // for them.
    if (name.size() < prefix.size() ||
        !strings::EqualFold(std::string_view(name).substr(0, prefix.size()), prefix)) {
      continue;
    }
    std::string canonical = http::CanonicalHeaderKey(name);
    // Still needed after the first test: a name that is not a valid header name keeps its letter
    // case and may lack the canonical prefix.
    if (!strings::HasPrefix(canonical, prefix)) continue;
    // emplace does not overwrite, which is what keeps the first value of a repeated header.
    found.emplace(std::move(canonical), value);
  }
  for (const auto& [name, value] : found) {
    // "x-jex-meta-my-key" is stored under "My-Key". An entry already in dst under that name is
    // overwritten.
    dst[http::CanonicalHeaderKey(std::string_view(name).substr(prefix.size()))] = value;
  }
}

// The metadata headers of an object and the fields they fill: getObjectMetaOptions and
// fillObjectMeta read this one list.
struct MetaHeader {
  std::string_view key;
  // A function from the record to the field's address, so that one constant table serves every
  // ObjectMeta.
  GetTarget (*field)(ObjectMeta&);
};

// The lambda captures nothing, so it converts to the plain function pointer in MetaHeader. The
// member's type must be one that GetTarget can point to, because that type later selects the
// parser in store.
#define TARNWELL_META(key, member) \
  MetaHeader { key, [](ObjectMeta& r) -> GetTarget { return &r.member; } }
constexpr MetaHeader kObjectMetaHeaders[] = {
    TARNWELL_META("Etag", ETag),
    TARNWELL_META("Cache-Control", CacheControl),
    TARNWELL_META("Content-Disposition", ContentDisposition),
    TARNWELL_META("Content-Length", ContentLength),
    TARNWELL_META("Content-Range", ContentRange),
    TARNWELL_META("Content-Type", ContentType),
    TARNWELL_META("Content-Md5", ContentMD5),
    TARNWELL_META("Expires", Expires),
    TARNWELL_META("Last-Modified", LastModified),
    TARNWELL_META("Content-Language", ContentLanguage),
    TARNWELL_META("Content-Encoding", ContentEncoding),
    TARNWELL_META("x-jex-content-sha256", ContentSha256),
    TARNWELL_META("x-jex-content-crc32", ContentCrc32),
    TARNWELL_META("x-jex-storage-class", StorageClass),
    TARNWELL_META("x-jex-version-id", VersionId),
    TARNWELL_META("x-jex-object-type", ObjectType),
    TARNWELL_META("x-jex-next-append-offset", NextAppendOffset),
    TARNWELL_META("x-jex-content-crc32c", ContentCrc32c),
    TARNWELL_META("x-jex-expiration-date", ExpirationDate),
    TARNWELL_META("x-jex-server-side-encryption", Encryption.ServerSideEncryption),
    TARNWELL_META("x-jex-server-side-encryption-customer-key", Encryption.SSECKey),
    TARNWELL_META("x-jex-server-side-encryption-customer-key-md5", Encryption.SSECKeyMD5),
    TARNWELL_META("x-jex-server-side-encryption-ruk-kms-key-id", Encryption.SSEKmsKeyId),
    TARNWELL_META("x-jex-object-rentention-date", RetentionDate),
    TARNWELL_META("x-jex-tagging-count", objectTagCount),
    TARNWELL_META("x-jex-content-crc64ecma", ContentCrc64ECMA),
    TARNWELL_META(kUserMetaPrefix, UserMeta),
    TARNWELL_META("x-jex-restore", JexRestore),
};
#undef TARNWELL_META

}  // namespace

Error handleGetOptions(const RukResponse& resp, const std::vector<GetOption>& options) {
  GetOptionTable table;
  for (const auto& opt : options) {
    if (!opt) continue;
    if (Error err = opt(table)) return err;
  }
  // Without a response the call succeeds and each target keeps its value, as does a target whose
  // header is absent.
  const http::Header* header = replyHeaders(resp);
  if (!header) return {};
  for (const auto& [name, target] : table) {
    if (const std::string* value = replyHeader(*header, toHttpHeaderKey(name))) {
      store(target, *value);
    }
  }
  // The prefix stands for many headers, so its map is filled in a separate step; store does
  // nothing for a map target.
  auto meta = table.find(std::string(kUserMetaPrefix));
  if (meta != table.end()) {
    if (auto* const* dst = std::get_if<std::map<std::string, std::string>*>(&meta->second);
        dst && *dst) {
      storeUserMeta(*header, **dst);
    }
  }
  return {};
}

// The options hold pointers into r, so r must neither move nor end before they have been run.
std::vector<GetOption> getObjectMetaOptions(ObjectMeta& r) {
  std::vector<GetOption> options;
  options.reserve(std::size(kObjectMetaHeaders));
  for (const MetaHeader& m : kObjectMetaHeaders) {
    options.push_back(getHeader(std::string(m.key), m.field(r)));
  }
  return options;
}

// Does directly what getObjectMetaOptions and handleGetOptions do together, without building
// options or a table for each reply.
void fillObjectMeta(const RukResponse& resp, ObjectMeta& r) {
  const http::Header* header = replyHeaders(resp);
  if (!header) return;
  // Each header's form as it is looked up, made once for the process.
  static const std::vector<std::string>* const keys = [] {
    // Not deleted on purpose, so the list stays valid until the process ends. Its order follows
    // kObjectMetaHeaders, because the loop below uses one index for both.
    auto* v = new std::vector<std::string>;
    for (const MetaHeader& m : kObjectMetaHeaders) v->push_back(toHttpHeaderKey(m.key));
    return v;
  }();
  for (size_t i = 0; i < std::size(kObjectMetaHeaders); ++i) {
    const MetaHeader& m = kObjectMetaHeaders[i];
    if (m.key == kUserMetaPrefix) {
      storeUserMeta(*header, r.UserMeta);
    } else if (const std::string* value = replyHeader(*header, (*keys)[i])) {
      store(m.field(r), *value);
    }
  }
}

void setOptionalNullHeaders(RukRequest& req, const std::map<std::string, std::string>& args) {
  const auto& allowed = allowedOptionalHeaders();
  for (const auto& [name, value] : args) {
    // The text "false" is dropped for every header, not just for flags, so it cannot be sent this
    // way.
    if (value.empty() || value == "false" || !allowed.count(name)) continue;
    req.SetHeader(name, value);
  }
}

Error setUserMetadata(RukRequest& req, const std::map<std::string, std::string>* meta) {
  if (!meta) return {};
  for (const auto& [key, value] : *meta) {
    if (key.empty()) continue;
    // The limit applies to each entry by itself, counting the bytes of key and value without the
    // prefix. Entries handled before the failing one are already on the request.
    if (static_cast<int64_t>(key.size() + value.size()) > USER_METADATA_MAX_SIZE) {
      return jex::NewJexClientError("MetadataTooLarge");
    }
    std::string name = std::string(kUserMetaPrefix) + strings::ToLower(key);
    // A header that is already set wins. Keys that differ only in case meet here: "Color" sorts
    // before "color" in the map, so its value is the one sent.
    if (req.Headers().count(name)) continue;
    req.SetHeader(name, value);
  }
  return {};
}

std::pair<bool, std::string> validObjectTagging(const std::string& tagging) {
  // Measured on the text as given, before escaping makes it longer.
  if (tagging.size() > 4000) return {false, ""};
  std::string out;
  for (const auto& piece : strings::Split(tagging, "&")) {
    auto kv = strings::Split(piece, "=");
    // Each piece needs exactly one equals sign: "a=1&b=2" passes, while "a" and "a=b=c" make the
    // whole text invalid.
    if (kv.size() != 2) return {false, ""};
    std::string key = queryEscape(kv[0]), value = queryEscape(kv[1]);
    // The limits apply to the escaped text, where an escaped byte takes three characters: 85 such
    // bytes make a value of 255 and pass, 86 make 258 and fail.
    if (key.size() > 128 || value.size() > 256) return {false, ""};
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return {true, out};
}

// Raises the first letter and each letter after a dash but lowers nothing: "x-jex-acl" becomes
// "X-Jex-Acl", while "ETag" stays as it is. Names meant for replyHeader must therefore be written
// without stray capitals.
std::string toHttpHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

std::string getDefaultContentType(const std::string& object) {
  // The last dot counts and is part of the text looked up: "b.tar.gz" is looked up as ".gz".
  size_t dot = object.rfind('.');
  if (dot != std::string::npos) {
    if (auto type = util::LookupMimeType(std::string_view(object).substr(dot))) {
      return std::string(*type);
    }
  }
  return "application/octet-stream";
}

// Hooks two steps onto one request: the tracker prepares the client's checksum and the handler
// compares it with the reply's header. Both must be in place before the request is sent.
void AddCrc64Check(RukRequest& req, RukResponse& resp) {
  struct Check {
    std::shared_ptr<util::Crc64> digest = std::make_shared<util::Crc64>();
    std::optional<uint64_t> known;  // the body's own CRC-64, taken before (jex::Body::KnownCrc64)
  };
  // Shared by the two lambdas, which outlive this function; the later one reads what the earlier
  // one recorded.
  auto check = std::make_shared<Check>();
  req.Tracker.push_back([check](RukRequest& r) -> Error {
    // A body whose CRC-64 is known is sent whole, byte for byte: its bytes are not digested a
    // second time on their way out.
    check->known = r.BodyCrc64();
    if (check->known) return {};
    const auto& stream = r.Body();
    // The digest is attached as a writer, so it is fed while the body is read for sending, without
    // a separate pass over the data.
    if (auto tee = std::dynamic_pointer_cast<jex::TeeReadNopCloser>(stream)) {
      tee->AddWriter(check->digest);
    } else if (auto body = std::dynamic_pointer_cast<jex::Body>(stream)) {
      body->SetWriter(check->digest);
    }
    return {};
  });
  resp.Handler.push_back([check](RukResponse& r) -> Error {
    // A checksum known beforehand takes precedence over the digest, which has been given no bytes
    // in that case.
    return CheckCrc64(check->known.value_or(check->digest->Sum64()),
                      r.Header("x-jex-content-crc64ecma"));
  });
}

// Compares decimal texts, so the header is not parsed and one that is not a number counts as a
// mismatch. An empty header passes, as there is nothing to compare with.
Error CheckCrc64(uint64_t client, const std::string& server) {
  std::string mine = std::to_string(client);
  if (server.empty() || server == mine) return {};
  util::log::Warnf("crc64 mismatch, client: %s, server: %s", mine, server);
  return errors::Errorf("crc64 is not consistent, client: %s, server: %s", mine, server);
}

}  // namespace tarnwell::ruk::api
