/*
 * Drives response parsing on replies built in memory, with a body that records its closing and how
 * much of it is left. A failing status makes ParseResponse read the body, close it and build a
 * service error from the status line, the headers and whatever JSON the body holds. A successful
 * one leaves the body open and untouched, and ParseJsonText later reads it, passes the text to a
 * decoder and closes it. Both paths limit how many bytes they read, and the tests probe those
 * limits through the unread count.
 */
#include "jex/response.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tarnwell::jex {
namespace {

// A reply as the HTTP layer hands it over; the body records whether it was closed.
class TrackedBody : public io::ReadCloser {
 public:
  explicit TrackedBody(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }
  Error Close() override {
    closed = true;
    return {};
  }
  // What is left after parsing shows how far the code read, which the closed flag alone cannot
  // tell.
  int64_t Unread() const { return r_.Len(); }
  bool closed = false;

 private:
  io::BytesReader r_;
};

// Builds a reply and parses it, in that order, since ParseResponse works on the response set just
// before. The caller can keep the body through `tracked` to inspect it afterwards. With no reason
// the status text is the bare number, such as "599", without a trailing space.
JexResponse Reply(int status, const std::string& reason, const std::string& body,
                  std::shared_ptr<TrackedBody>* tracked = nullptr) {
  auto hr = std::make_shared<http::HttpResponse>();
  hr->StatusCode = status;
  hr->Status = reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
  hr->Header.Add("X-Jex-Request-Id", "req-1");
  hr->Header.Add("X-Jex-Debug-Id", "dbg-1");
  auto b = std::make_shared<TrackedBody>(body);
  hr->Body = b;
  if (tracked) *tracked = b;
  JexResponse resp;
  resp.SetHttpResponse(http::Response(hr, std::chrono::milliseconds(5)));
  resp.ParseResponse();
  return resp;
}

TEST(ParseResponse, ServiceErrorsFromStatusAndBody) {
  // An empty body takes its code from the status, but a JSON object without a code leaves it
  // empty. Keys match in any letter case and the last one wins, so code 5 followed by Code "A"
  // gives A, while the reverse order is malformed. A leading byte order mark and text after the
  // first JSON value are ignored. The status in the body replaces the HTTP one in the error: 409
  // becomes 418.
  struct Case {
    int status;
    const char* reason;
    std::string body;
    const char* code;
    const char* message;
    const char* requestId;
    int errStatus;
  } cases[] = {
      {404, "Not Found", "", "NotFound", "404 Not Found", "req-1", 404},
      {403, "Forbidden", "", "AccessDenied", "403 Forbidden", "req-1", 403},
      {400, "Bad Request", "", "InvalidHTTPRequest", "400 Bad Request", "req-1", 400},
      {412, "Precondition Failed", "", "PreconditionFailed", "412 Precondition Failed", "req-1",
       412},
      {500, "Internal Server Error", "", "InternalError", "500 Internal Server Error", "req-1",
       500},
      {503, "Service Unavailable", "", "ServiceUnavailable", "503 Service Unavailable", "req-1",
       503},
      {599, "", "", "", "599", "req-1", 599},
      {500, "Internal Server Error", R"({"code":"Boom","message":"m"})", "Boom", "m", "req-1", 500},
      {409, "Conflict", R"({"CODE":"X","requestid":"svc","STATUSCODE":418} trailing)", "X",
       "409 Conflict", "svc", 418},
      {400, "Bad Request", "not json", "MalformedJSON", "Service json error message decode failed",
       "req-1", 400},
      {400, "Bad Request", R"({"code":5})", "MalformedJSON",
       "Service json error message decode failed", "req-1", 400},
      {404, "Not Found", R"({"message":"no code"})", "", "no code", "req-1", 404},
      // A null member, also the last of several of one key, leaves what the status gave.
      {404, "Not Found", "null", "", "404 Not Found", "req-1", 404},
      {404, "Not Found", R"({"Message":"m","message":null,"code":null,"StatusCode":null})", "",
       "404 Not Found", "req-1", 404},
      {404, "Not Found", R"({"code":5,"Code":"A","requestId":"r","REQUESTID":"s"})", "A",
       "404 Not Found", "s", 404},
      {404, "Not Found", R"({"code":"A","CODE":5})", "MalformedJSON",
       "Service json error message decode failed", "req-1", 404},
      {500, "Internal Server Error", R"({"statusCode":-2147483648,"x":{"y":[[[{}]]]}})", "",
       "500 Internal Server Error", "req-1", INT32_MIN},
      {500, "Internal Server Error", "\xEF\xBB\xBF{\"code\":\"B\"}", "B",
       "500 Internal Server Error", "req-1", 500},
  };
  // Unlike an empty body, one of blanks is malformed. So is a status of 2147483648, one above the
  // 32-bit maximum, or one written as a string or as 1.0. The error then keeps the HTTP status
  // 500.
  for (const char* malformed :
       {"[]", "\"x\"", "5", "  ", "{\"code\":\"A\",", R"({"statusCode":2147483648})",
        R"({"statusCode":"500"})", R"({"statusCode":1.0})", R"({"message":["m"]})"}) {
    JexResponse resp = Reply(500, "Internal Server Error", malformed);
    auto se = resp.ServiceError();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, "MalformedJSON") << malformed;
    EXPECT_EQ(se->StatusCode, 500) << malformed;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    std::shared_ptr<TrackedBody> body;
    JexResponse resp = Reply(c.status, c.reason, c.body, &body);
    EXPECT_TRUE(resp.IsFail());
    // The response keeps the HTTP status and the header's request id even where the body gives the
    // error others, such as 418 and "svc".
    EXPECT_EQ(resp.StatusCode(), c.status);
    EXPECT_EQ(resp.RequestId(), "req-1");
    EXPECT_EQ(resp.DebugId(), "dbg-1");
    auto se = resp.ServiceError();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, c.code);
    EXPECT_EQ(se->Message, c.message);
    EXPECT_EQ(se->RequestId, c.requestId);
    EXPECT_EQ(se->StatusCode, c.errStatus);
    EXPECT_TRUE(body->closed);
  }
}

TEST(ParseResponse, SuccessLeavesBodyOpenAndUnread) {
  std::shared_ptr<TrackedBody> body;
  JexResponse resp = Reply(200, "OK", "{\"a\":1}", &body);
  EXPECT_FALSE(resp.IsFail());
  EXPECT_EQ(resp.ServiceError(), nullptr);
  EXPECT_EQ(resp.StatusText(), "200 OK");
  EXPECT_FALSE(body->closed);
  // All 7 bytes of the body are still there for the caller to read.
  EXPECT_EQ(body->Unread(), 7);
  EXPECT_EQ(resp.Header("x-jex-request-id"), "req-1");
  EXPECT_EQ(resp.Header("absent"), "");
}

TEST(ParseResponse, HugeErrorBodyIsCutAndSaysSo) {
  // The document is valid JSON as a whole, so the decode failure comes from the cut alone. The
  // code "Big" stands well before the cut and is still not used.
  std::string doc =
      R"({"code":"Big","message":"m","pad":")" + std::string(4 * kMaxErrorBodyBytes, 'x') + "\"}";
  std::shared_ptr<TrackedBody> body;
  JexResponse resp = Reply(500, "Internal Server Error", doc, &body);
  auto se = resp.ServiceError();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "MalformedJSON");
  EXPECT_NE(se->Message.find("error body cut at 1048576 bytes"), std::string::npos);
  EXPECT_TRUE(body->closed);
  EXPECT_GT(body->Unread(), 0);  // the rest was never read into memory
}

TEST(JexServiceError, Text) {
  // The text form leaves out the status, and a client error is its bare message.
  EXPECT_EQ(NewJexServiceError("NoSuchKey", "m", "r", 404).Text(),
            "[Code: NoSuchKey; Message: m; RequestId: r]");
  EXPECT_EQ(NewJexClientError("oops").Text(), "oops");
}

// The decoder gets the whole body, whose JSON it reads itself (its failure is the call's); a body
// of nothing or white space is io::EOF_ without a call. The body is closed either way.
TEST(ParseJsonText, WholeBodyToTheDecoderAndClose) {
  struct Case {
    std::string body;
    bool decoded;
    bool ok;
  } cases[] = {
      {R"({"Name":"a","other":1})", true, true},
      {R"({"NAME":"b"} {"name":"c"})", true, true},
      {"{broken", true, false},
      {"", false, false},
      {" \r\n\t", false, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<TrackedBody> body;
    JexResponse resp = Reply(200, "OK", c.body, &body);
    std::string seen;
    bool called = false;
    // The callback notes that it ran and what it got, so a skipped call can be told from one with
    // empty text. It fails only for the broken document, which shows its error coming back to the
    // caller.
    Error err = resp.ParseJsonText([&](std::string_view text) {
      called = true;
      seen = text;
      return strings::HasPrefix(text, "{broken") ? errors::New("bad") : Error();
    });
    EXPECT_EQ(!err, c.ok) << c.body;
    EXPECT_EQ(called, c.decoded) << c.body;
    EXPECT_EQ(seen, c.decoded ? c.body : "");
    EXPECT_TRUE(body->closed);
    if (!c.decoded) {
      EXPECT_TRUE(errors::Is(err, io::EOF_)) << c.body;
    }
  }
}

// A JSON reply is read up to kMaxJsonReplyBytes (the control server's and the store's replies
// alike): one byte more fails without a call to the decoder and the rest stays unread.
TEST(ParseJsonText, RepliesAboveTheLimitAreRefused) {
  std::string doc = R"({"pad":""})";
  // The padding goes between the two quotes, 2 bytes before the end. The document has 10 bytes, so
  // adding the limit minus 10 makes it exactly as long as the limit.
  doc.insert(doc.size() - 2, std::string(kMaxJsonReplyBytes - doc.size(), 'x'));
  // The sizes are the limit, one byte more and twice the limit. The extra bytes are white space,
  // so the JSON stays valid and only the length can cause the refusal.
  for (const std::string& body : {doc, doc + " ", doc + std::string(kMaxJsonReplyBytes, ' ')}) {
    std::shared_ptr<TrackedBody> tracked;
    JexResponse resp = Reply(200, "OK", body, &tracked);
    size_t seen = 0;
    Error err = resp.ParseJsonText([&](std::string_view text) {
      seen = text.size();
      return Error();
    });
    EXPECT_TRUE(tracked->closed);
    if (body.size() == doc.size()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(seen, doc.size());
      continue;
    }
    EXPECT_EQ(err.Text(), "reply larger than 16777216 bytes");
    EXPECT_EQ(seen, 0u);
    // One byte past the limit is read to learn that the reply is too long. That leaves 0 bytes of
    // the second body and 16777215 of the third.
    EXPECT_EQ(tracked->Unread(), static_cast<int64_t>(body.size()) - kMaxJsonReplyBytes - 1);
  }
}

}  // namespace
}  // namespace tarnwell::jex
