/*
 * Pins the signer's output against canonical text and signatures worked out by hand, and against
 * the emulator's separate implementation of the same scheme. Most tests build a request, sign it
 * in place with Sign and read back its Authorization header. The worked example is shared: its
 * canonical text is compared with the signer's pieces, then with what the emulator rebuilds from
 * the wire form. Timestamps are fixed wherever a signature is compared or checked. The log test
 * reconfigures the process-wide default logger, so its order of steps matters.
 */
#include "auth/signer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/io.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "emulators/jex_auth_check.h"
#include "support/files.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::auth {
namespace {

// Passed in through SignOptions, so that expected signatures do not depend on the clock. It is the
// same instant as the x-jex-date of the worked example.
constexpr int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z

// The worked example of the scheme, as the client builds it.
http::Request WorkedExample() {
  http::Request r;
  r.SetMethod("PUT");
  // A space and a two-byte UTF-8 letter: the canonical path turns them into %20 and %C3%BC but
  // leaves the slashes alone.
  r.SetUri("/my-bucket/photos/2024 summer/\xC3\xBC.jpg");
  // Parameters are set out of order on purpose of the sort: the canonical query starts with acl.
  // The slash in this value, unlike those in the path, becomes %2F.
  r.SetParam("uploadId", "abc/def");
  r.SetParam("partNumber", "3");
  r.SetParam("acl", "");
  r.SetHeader("Host", "192.0.2.10:8080");
  r.SetHeader("Content-Type", "text/plain");
  r.SetHeader("Content-Length", "11");
  r.SetHeader("x-jex-date", "2024-05-01T08:00:00Z");
  // Carries the x-jex- prefix, yet stays out of the canonical headers and the signed names.
  r.SetHeader("x-jex-request-id", "r1");
  // Only the outer spaces are trimmed; the inner one is kept and escaped, giving a%20b.
  r.SetHeader("x-jex-meta-note", "  a b  ");
  // Nothing is left after trimming, so the header gets neither a line nor a place among the signed
  // names.
  r.SetHeader("x-jex-empty", "   ");
  r.SetHeader("User-Agent", "ua");
  return r;
}

// Method, path and query take one line each, then the signed headers follow sorted by lower-case
// name. Header values are escaped, so the port's colon reads %3A while the colon after the name
// stays. The last line has no newline; one more byte would change the signature.
const char kExampleCanonical[] =
    "PUT\n"
    "/my-bucket/photos/2024%20summer/%C3%BC.jpg\n"
    "acl=&partNumber=3&uploadId=abc%2Fdef\n"
    "content-length:11\n"
    "content-type:text%2Fplain\n"
    "host:192.0.2.10%3A8080\n"
    "x-jex-date:2024-05-01T08%3A00%3A00Z\n"
    "x-jex-meta-note:a%20b";

// Joins the signer's public pieces into the full canonical request. CanonicalHeaders fills names
// along the way, in the order of its lines, and that order is what Authorization must list.
std::string Assemble(const http::Request& r, const std::set<std::string>& toSign,
                     std::vector<std::string>* names) {
  return r.Method() + "\n" + CanonicalURI(r.Uri()) + "\n" + CanonicalQueryString(r.Params()) +
         "\n" + CanonicalHeaders(r.Headers(), toSign, names);
}

// The expected Authorization computed from first principles (the emulator's own HMAC).
std::string ExpectedAuthorization(const std::string& ak, const std::string& sk, int64_t ts,
                                  int expire, const std::string& names,
                                  const std::string& canonical) {
  // The prefix binds key id, time and lifetime. Its HMAC under the secret key becomes the signing
  // key for the canonical request.
  std::string prefix =
      "jex-auth-v1/" + ak + "/" + util::FormatISO8601Date(ts) + "/" + std::to_string(expire);
  // The second HMAC is keyed with the hex text of the first, not with its raw bytes.
  std::string key = emulators::HexHmacSha256(sk, prefix);
  return prefix + "/" + names + "/" + emulators::HexHmacSha256(key, canonical);
}

TEST(SignerGolden, WorkedExampleCanonicalRequestAndAuthorization) {
  http::Request r = WorkedExample();
  std::vector<std::string> names;
  // Compared before any signing, so a fault in the canonical text shows as readable text and not
  // just as a different hash.
  EXPECT_EQ(Assemble(r, DEFAULT_HEADERS_TO_SIGN, &names), kExampleCanonical);
  EXPECT_EQ(strings::Join(names, ";"),
            "content-length;content-type;host;x-jex-date;x-jex-meta-note");

  // With no session token, signing adds no x-jex-security-token header, which would otherwise join
  // the signed names and change the result.
  JexCredentials cred{"AKID", "SECRET", ""};
  SignOptions opts;
  opts.HeadersToSign = DEFAULT_HEADERS_TO_SIGN;
  opts.Timestamp = kMay1;
  opts.ExpireSeconds = 1800;
  JexV1Signer().Sign(&r, &cred, &opts);
  EXPECT_EQ(r.Header("Authorization"),
            ExpectedAuthorization("AKID", "SECRET", kMay1, 1800,
                                  "content-length;content-type;host;x-jex-date;x-jex-meta-note",
                                  kExampleCanonical));
  // Pinned as a literal too (computed once outside this code base), so that an HMAC or hex
  // fault shared by both sides of the test above cannot hide.
  EXPECT_EQ(r.Header("Authorization"),
            "jex-auth-v1/AKID/2024-05-01T08:00:00Z/1800/"
            "content-length;content-type;host;x-jex-date;x-jex-meta-note/"
            "92b06d9c109cae5b478b660980caf98325eddf99e9261cec95a457f91152f546");
}

// The emulator rebuilds the same canonical request from the wire form of the example: the path
// as the transport escapes it, the empty parameter as a bare key, header values as sent.
TEST(SignerGolden, EmulatorCanonicalisationMatchesWorkedExample) {
  emulators::WireRequest wire;
  wire.method = "PUT";
  wire.raw_path = "/my-bucket/photos/2024%20summer/%C3%BC.jpg";
  http::Request example = WorkedExample();
  wire.raw_query = example.QueryString();
  // All headers go on the wire, User-Agent and the blank one included; the list of signed names
  // below decides which of them count.
  for (const auto& [k, v] : example.Headers()) wire.headers.emplace_back(k, v);
  std::string missing;
  EXPECT_EQ(emulators::CanonicalRequestFromWire(
                wire, {"content-length", "content-type", "host", "x-jex-date", "x-jex-meta-note"},
                &missing),
            kExampleCanonical);
  EXPECT_EQ(missing, "");
}

// An absent leading slash is added but a double one is not collapsed. In the query, "-" sorts
// before "=", so a-b=2 precedes a=1, although sorting by bare keys would put a first.
// Authorization parameters drop out in either case of letters.
TEST(JexV1Signer, CanonicalPieces) {
  EXPECT_EQ(CanonicalURI(""), "/");
  EXPECT_EQ(CanonicalURI("a/b"), "/a/b");
  EXPECT_EQ(CanonicalURI("/a/b"), "/a/b");
  EXPECT_EQ(CanonicalURI("//x"), "//x");

  // Items sort by the whole encoded item: "a-b=" before "a=".
  EXPECT_EQ(CanonicalQueryString({{"a", "1"}, {"a-b", "2"}}), "a-b=2&a=1");
  EXPECT_EQ(CanonicalQueryString({{"Authorization", "x"}, {"AUTHORIZATION", "y"}, {"k", ""}}),
            "k=");
  EXPECT_EQ(CanonicalQueryString({}), "");

  // Content-MD5 is signed because the set lists it, X-Jex-Meta-A because of its prefix. The rest
  // drop out: the request id and the old authorization by name, Accept because it is neither
  // listed nor prefixed, and x-jex-blank because its tab, no-break space and ideographic space all
  // trim away.
  std::vector<std::string> names;
  std::string lines = CanonicalHeaders({{"X-Jex-Meta-A", "v"},
                                        {"X-JEX-REQUEST-ID", "id"},
                                        {"authorization", "old"},
                                        {"Content-MD5", "m"},
                                        {"x-jex-blank", " \t\xC2\xA0\xE3\x80\x80"},
                                        {"Accept", "x"}},
                                       DEFAULT_HEADERS_TO_SIGN, &names);
  EXPECT_EQ(lines, "content-md5:m\nx-jex-meta-a:v");
  EXPECT_EQ(strings::Join(names, ";"), "content-md5;x-jex-meta-a");
}

TEST(JexV1Signer, TrimHeaderValueHandlesUnicodeSpaces) {
  // Leading U+0085 and trailing U+2003 and U+2028 are removed as whole characters, while the space
  // between the letters stays.
  EXPECT_EQ(TrimHeaderValue("\xC2\x85 a b\xE2\x80\x83\xE2\x80\xA8"), "a b");
  EXPECT_EQ(TrimHeaderValue("\xC3\xBC"), "\xC3\xBC");  // a non-space two-byte letter stays
  // Overlong forms of a space are invalid bytes, not spaces: they stay, as they are signed.
  EXPECT_EQ(TrimHeaderValue("\xC0\xA0" "a" "\xE0\x80\xA0"), "\xC0\xA0" "a" "\xE0\x80\xA0");
  EXPECT_EQ(TrimHeaderValue("   "), "");
}

// HeadersToSign is left empty and the request has no headers, so the canonical text ends after the
// empty query line: "GET\n/\n\n".
TEST(JexV1Signer, NoQueryNoHeadersGivesEmptyLinesAndDoubleSlash) {
  http::Request r;
  r.SetMethod("GET");
  r.SetUri("/");
  JexCredentials cred{"ak", "sk", ""};
  SignOptions opts;
  opts.Timestamp = kMay1;
  // Zero is written out as it is, not replaced by the default of 1800.
  opts.ExpireSeconds = 0;
  JexV1Signer().Sign(&r, &cred, &opts);
  EXPECT_EQ(r.Header("Authorization"),
            ExpectedAuthorization("ak", "sk", kMay1, 0, "", "GET\n/\n\n"));
  EXPECT_NE(r.Header("Authorization").find("/0//"), std::string::npos);
}

// A query token replaces the header only if it has a value: an empty parameter counts as none, so
// the header is still added and signed.
TEST(JexV1Signer, SessionTokenHeaderUnlessQueryCarriesIt) {
  struct Case {
    const char* queryToken;  // nullptr: no parameter
    bool headerAdded;
  } cases[] = {{nullptr, true}, {"tok", false}, {"", true}};
  for (const auto& c : cases) {
    http::Request r;
    r.SetMethod("GET");
    r.SetUri("/b/k");
    if (c.queryToken) r.SetParam("x-jex-security-token", c.queryToken);
    JexCredentials cred{"ak", "sk", "tok"};
    SignOptions opts = *NewDefaultSignOptions();
    JexV1Signer().Sign(&r, &cred, &opts);
    EXPECT_EQ(r.Header("x-jex-security-token") == "tok", c.headerAdded);
    // The trailing slash pins the name to the end of the signed list, right before the signature.
    EXPECT_EQ(r.Header("Authorization").find("x-jex-security-token/") != std::string::npos,
              c.headerAdded);
  }
}

// Missing input makes signing a no-op: no Authorization and no other header appears.
TEST(JexV1Signer, NullRequestOrCredentialsLeavesRequestAlone) {
  http::Request r;
  r.SetMethod("GET");
  SignOptions opts;
  JexV1Signer().Sign(nullptr, nullptr, &opts);
  JexV1Signer().Sign(&r, nullptr, &opts);
  EXPECT_TRUE(r.Headers().empty());
}

// The two log records of a signing show no secret of the one list: neither the session token (as
// a header or a query parameter), nor an encryption key, nor the signature.
TEST(JexV1Signer, LogRecordsHideSecrets) {
  // The logger outlives this test, so the records go to a directory of its own.
  support::TempDir dir("jex_sign_log");
  auto& logger = util::log::DefaultLogger();
  logger.SetLogDir(dir.path());
  logger.SetRotate(util::log::kRotateOneFile, 0);
  logger.SetLevelThreshold(util::log::Level::DEBUG);
  const std::string file = dir / "default.log";

  struct Case {
    const char* name;
    bool tokenInQuery;
    // In the parameter case, the leading "&" and the closing newline also show that the token
    // sorts last in the query line, after uploadId.
    std::vector<std::string> shown;  // masked forms the record holds instead
  } cases[] = {
      {"token header",
       false,
       {"x-jex-security-token:***", "x-jex-server-side-encryption-customer-key:***",
        "x-jex-copy-source-server-side-encryption-customer-key:***"}},
      {"token parameter",
       true,
       {"&x-jex-security-token=***\n", "x-jex-server-side-encryption-customer-key:***"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no file, so that text left by the previous case cannot satisfy or
    // spoil the checks.
    std::remove(file.c_str());
    // Written is a running count, so it is read before the handler is switched on; the two records
    // of this signing then bring it to before + 2.
    uint64_t before = logger.Written();
    logger.SetHandler(util::log::kHandlerFile);
    http::Request r = WorkedExample();
    r.SetHeader("x-jex-server-side-encryption-customer-key", "SSEC-KEY-VALUE");
    // Mixed case on purpose of the check: the masked form is expected under the lower-case name.
    r.SetHeader("X-Jex-Copy-Source-Server-Side-Encryption-Customer-Key", "COPY-KEY-VALUE");
    // The credentials keep their own token here too, and it must not show even though no header
    // carries it.
    if (c.tokenInQuery) r.SetParam("x-jex-security-token", "QUERY-TOKEN");
    JexCredentials cred{"ak", "sk", "THE-TOKEN"};
    SignOptions opts = *NewDefaultSignOptions();
    opts.Timestamp = kMay1;
    JexV1Signer().Sign(&r, &cred, &opts);
    ASSERT_TRUE(logger.WaitWritten(before + 2, std::chrono::seconds(10)));
    // Switched off before the file is read, so that later signings do not log into this directory.
    logger.SetHandler(util::log::kHandlerNone);

    std::string auth = r.Header("Authorization");
    std::string signature = auth.substr(auth.rfind('/') + 1);
    // SHA-256 in hex is 64 characters; the check also guards the subtraction of 64 further down.
    ASSERT_EQ(signature.size(), 64u);
    std::string text = support::ReadFile(file);
    EXPECT_NE(text.find("CanonicalRequest data:\nPUT\n"), std::string::npos) << text;
    for (const std::string& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << s << text;
    // Everything before the signature stays readable in the log; only the signature itself is
    // hidden.
    EXPECT_NE(text.find("Authorization=" + auth.substr(0, auth.size() - 64)), std::string::npos)
        << text;
    for (const char* secret : {"THE-TOKEN", "QUERY-TOKEN", "SSEC-KEY-VALUE", "COPY-KEY-VALUE"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << text;
    }
    EXPECT_EQ(text.find(signature), std::string::npos) << text;
  }
}

// A header name outside HTTP's token characters is refused before signing: the request is left
// unsigned, never signed over a name the wire would carry otherwise.
TEST(JexV1Signer, RefusesHeaderNamesOutsideTheTokenSet) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"x-jex-meta-note", true},
      {"X-Odd!#$%&'*+.^_`|~09", true},
      {"x-jex-meta a", false},
      {"x-jex-m\xC3\xA9ta", false},
      {"x-jex(1)", false},
      {"x-jex:y", false},
      {"", false},
  };
  JexCredentials cred{"ak", "sk", ""};
  SignOptions opts = *NewDefaultSignOptions();
  opts.Timestamp = kMay1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = WorkedExample();
    // The rest of the request is valid, so this one name decides the outcome.
    r.SetHeader(c.name, "v");
    Error err = CheckHeaderNames(r);
    EXPECT_EQ(!err, c.ok);
    // Called even when CheckHeaderNames has failed: Sign must refuse by itself, and the two must
    // agree on each name.
    JexV1Signer().Sign(&r, &cred, &opts);
    EXPECT_EQ(!r.Header("Authorization").empty(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "invalid header field name " + strfmt::Sprintf("%q", c.name));
    }
  }
}

// The old Authorization is not part of what is signed, so at the same timestamp the second signing
// gives the same value. Were it included, the result would differ.
TEST(JexV1Signer, ResigningReplacesAuthorization) {
  http::Request r = WorkedExample();
  JexCredentials cred{"ak", "sk", ""};
  SignOptions opts = *NewDefaultSignOptions();
  opts.Timestamp = kMay1;
  JexV1Signer().Sign(&r, &cred, &opts);
  std::string first = r.Header("Authorization");
  JexV1Signer().Sign(&r, &cred, &opts);
  EXPECT_EQ(r.Header("Authorization"), first);
}

// A signed request passes the service's check; any change to what was signed fails it.
TEST(JexV1Signer, EmulatorAcceptsSignatureAndRefusesTampering) {
  http::Request r = WorkedExample();
  JexCredentials cred{"ak", "sk", "tok"};
  SignOptions opts = *NewDefaultSignOptions();
  opts.Timestamp = kMay1;
  JexV1Signer().Sign(&r, &cred, &opts);

  // Turns the client's request into what the service would receive, with the path percent-encoded
  // and the headers copied as they are.
  auto wireOf = [](const http::Request& req) {
    emulators::WireRequest w;
    w.method = req.Method();
    w.raw_path = emulators::PercentEncode(req.Uri(), false);
    w.raw_query = req.QueryString();
    for (const auto& [k, v] : req.Headers()) w.headers.emplace_back(k, v);
    return w;
  };
  emulators::CredentialLookup lookup = [](const std::string& ak, emulators::EmulatedCredential* c) {
    if (ak != "ak") return false;
    *c = {"sk", "tok"};
    return true;
  };
  // Ten seconds after signing is well within the default lifetime of 1800 seconds.
  EXPECT_TRUE(emulators::VerifyJexAuth(wireOf(r), lookup, kMay1 + 10).ok);

  struct Tamper {
    const char* what;
    std::function<void(emulators::WireRequest&)> change;
    const char* code;
  } tampers[] = {
      {"method", [](auto& w) { w.method = "GET"; }, "SignatureDoesNotMatch"},
      {"path", [](auto& w) { w.raw_path += "x"; }, "SignatureDoesNotMatch"},
      {"query", [](auto& w) { w.raw_query += "&extra=1"; }, "SignatureDoesNotMatch"},
      {"signed header",
       [](auto& w) {
         // Changes the value in place, so the signed name is still present and only its content
         // differs.
         for (auto& h : w.headers)
           if (h.first == "Content-Type") h.second = "text/html";
       },
       "SignatureDoesNotMatch"},
      {"unsigned service header", [](auto& w) { w.headers.emplace_back("x-jex-acl", "public"); },
       "SignatureDoesNotMatch"},
      {"token",
       [](auto& w) {
         for (auto& h : w.headers)
           if (h.first == "x-jex-security-token") h.second = "other";
       },
       "SignatureDoesNotMatch"},
  };
  for (const auto& t : tampers) {
    // A fresh copy for each case, so that one change never hides behind another.
    auto w = wireOf(r);
    t.change(w);
    auto v = emulators::VerifyJexAuth(w, lookup, kMay1 + 10);
    EXPECT_FALSE(v.ok) << t.what;
    EXPECT_EQ(v.code, t.code) << t.what;
  }
  // The request is untouched and only the time differs: 1801 seconds is one past the lifetime, and
  // the code names expiry, not a mismatch.
  EXPECT_EQ(emulators::VerifyJexAuth(wireOf(r), lookup, kMay1 + 1801).code, "RequestExpired");
  // The token is signed, so a request without it no longer matches either.
  auto w = wireOf(r);
  std::erase_if(w.headers, [](auto& h) { return h.first == "x-jex-security-token"; });
  EXPECT_FALSE(emulators::VerifyJexAuth(w, lookup, kMay1 + 10).ok);
}

// The token is checked first, then the key id, then the secret key, so three empty values report
// the token. A failure returns a null pointer together with the error.
TEST(JexCredentials, ConstructorsCheckInOrder) {
  struct Case {
    const char *ak, *sk, *tok;
    const char* err;
  } cases[] = {
      {"", "", "", "sessionToken should not be empty"},
      {"", "", "t", "accessKeyId should not be empty"},
      {"a", "", "t", "secretKey should not be empty"},
  };
  for (const auto& c : cases) {
    auto [cred, err] = NewSessionJexCredentials(c.ak, c.sk, c.tok);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(err.Text(), c.err);
  }
  EXPECT_EQ(NewJexCredentials("", "s").err.Text(), "accessKeyId should not be empty");
  EXPECT_EQ(NewJexCredentials("a", "").err.Text(), "secretKey should not be empty");
  auto [ok, err] = NewSessionJexCredentials("a", "s", "t");
  // Stops here on an error, before the pointer is dereferenced.
  ASSERT_FALSE(err);
  EXPECT_EQ(ok->SessionToken, "t");
}

// The key id stays readable, the secret key is masked, and the token part appears, masked, only
// when there is a token.
TEST(JexCredentials, TextFormsHideSecrets) {
  EXPECT_EQ((JexCredentials{"AK", "SECRET", ""}).String(), "ak: AK, sk: ***");
  EXPECT_EQ((JexCredentials{"AK", "SECRET", "TOKEN"}).String(),
            "ak: AK, sk: ***, sessionToken: ***");
  // Also pins the defaults: four headers to sign, no timestamp and a lifetime of 1800 seconds.
  SignOptions o = *NewDefaultSignOptions();
  EXPECT_EQ(o.String(),
            "SignOptions [\n"
            "        HeadersToSign=map[content-length:{} content-md5:{} content-type:{} host:{}];\n"
            "        Timestamp=0;\n"
            "        ExpireSeconds=1800\n"
            "    ]");
}

}  // namespace
}  // namespace tarnwell::auth
