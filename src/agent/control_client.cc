/*
 * Sends the agent's requests to the control server and turns the answers into reply records. A
 * public call picks an HTTP method and a query key; agentQuitTask hands them straight to send(),
 * and the others go through call(), which runs send() and then decodes the JSON into the record
 * type it was asked for. send() builds the request and makes an error of a redirect that was not
 * followed. NewClientWithConfig prepares the client: it checks the keys, sets up the process-wide
 * HTTP client, and gives the new client a copy of it under a redirect rule of its own.
 */
#include "agent/control_client.h"

#include "agent/conf/build_settings.h"
#include "agent/conf/configure.h"
#include "auth/credentials.h"
#include "auth/signer.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "http/client_config.h"
#include "http/secrets.h"
#include "http/transport.h"
#include "jex/response.h"
#include "jex/retry_policy.h"

namespace tarnwell::agent {

namespace {

// Two steps are needed because # does not expand its argument: TW_CTL_STR expands it first, so
// __GNUC__ becomes "12" and not "__GNUC__".
#define TW_CTL_STR2(x) #x
#define TW_CTL_STR(x) TW_CTL_STR2(x)
#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well and would otherwise be named gcc.
#define TW_CTL_TOOLCHAIN "clang" TW_CTL_STR(__clang_major__) "." TW_CTL_STR(__clang_minor__)
#elif defined(__GNUC__)
// The pieces are adjacent literals that join at compile time; GCC 12.2.0 gives "gcc12.2.0".
#define TW_CTL_TOOLCHAIN \
  "gcc" TW_CTL_STR(__GNUC__) "." TW_CTL_STR(__GNUC_MINOR__) "." TW_CTL_STR(__GNUC_PATCHLEVEL__)
#else
#define TW_CTL_TOOLCHAIN "c++"
#endif

// Twenty minutes: 20 * 60 * 1000 = 1,200,000.
constexpr int64_t kConnectionTimeoutInMillis = 1200000;
constexpr int kMaxRedirects = 10;

// The redirect rule of the client's view of the shared HTTP client: a hop to another host (or
// port, or scheme) hands the 3xx answer back instead of following it, so nothing signed for the
// control server goes elsewhere; hops on the same host are followed up to kMaxRedirects.
http::CheckRedirectFunc sameHostRedirects(bool disabled) {
  return [disabled](const http::HttpRequest& next,
                    const std::vector<std::shared_ptr<http::HttpRequest>>& via) -> Error {
    // An empty `via` is refused here so that front() below has an element to read.
    if (disabled || via.empty()) return http::ErrUseLastResponse;
    // Every hop is compared with the first request and not with the one before it, so a chain
    // cannot drift away in small steps. Host names compare without regard to case, schemes
    // exactly: going from http to https on one host also hands the 3xx back.
    const http::Url& first = via.front()->URL;
    if (!strings::EqualFold(next.URL.Host, first.Host) || next.URL.Scheme != first.Scheme) {
      return http::ErrUseLastResponse;
    }
    // This comes after the host test, so a foreign hop gets its 3xx answer back even when the
    // limit is reached; only a long chain on one host ends with this error.
    if (via.size() >= static_cast<size_t>(kMaxRedirects)) {
      return errors::Errorf("stopped after %d redirects", kMaxRedirects);
    }
    return {};
  };
}

}  // namespace

std::string BuildDefaultUserAgent() {
  // The leading std::string makes each + an append. The "/" and the toolchain have no + between
  // them because they are literals joined by the compiler. The platform parts are fixed text, not
  // detected.
  return std::string("jex-sdk-core") + "/1.3.3" + "/" TW_CTL_TOOLCHAIN + "/linux" + "/amd64";
}

std::string AgentClient::callPath() const {
  if (!Path.empty()) return Path;
  if (!Cfg.Server.Path.empty()) return Cfg.Server.Path;
  return kDefaultServerPath;
}

Error AgentClient::send(const char* method, const char* call, const std::string* agentToken,
                        std::shared_ptr<jex::Body> body, const CallContext& ctx,
                        jex::JexResponse& resp) {
  jex::JexRequest req;
  req.SetContext(ctx);
  req.SetMethod(method);
  req.SetUri(callPath());
  // The call name is a query key with an empty value; it is what tells the calls apart, since all
  // share one path.
  req.SetParam(call, "");
  // The pointer and not the text decides: an empty token is still sent as a key, a null one leaves
  // the key out.
  if (agentToken) req.SetParam("agentToken", *agentToken);
  if (body) {
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
    req.SetBody(body);
  }
  if (Error err = SendRequest(req, resp)) return err;
  if (Error err = jex::RefuseUnfollowedRedirect(req, resp)) {
    return errors::Errorf("control server answered %q with %w", call, err);
  }
  return {};
}

template <class R>
Result<R> AgentClient::call(const char* method, const char* name, const std::string* agentToken,
                            std::shared_ptr<jex::Body> body, const CallContext& ctx) {
  // A failed call returns a fresh R{}, so a caller never sees a reply that was filled only in part
  // before decoding stopped. The type of &reply selects the DecodeReply overload, which means a
  // new reply type needs one before it can be used here.
  jex::JexResponse resp;
  if (Error err = send(method, name, agentToken, std::move(body), ctx, resp)) return {R{}, err};
  R reply;
  Error err = resp.ParseJsonText([&reply](std::string_view text) { return DecodeReply(text, &reply); });
  if (errors::As<io::TooLargeError>(err)) {
    // The one refusal a true reply can meet: an account with more tasks than a reply holds.
    err = errors::Errorf(
        "%w: the %q reply is over the %d bytes a reply of the control server may hold (about "
        "7,500 to 9,000 migration tasks written with every key under a 1024-bit deployment key, "
        "fewer with longer keys or tokens); pause or delete the account's finished migration "
        "tasks, or share them between agents with Agent.MigrationTaskList",
        err, name, jex::kMaxJsonReplyBytes);
  }
  if (err) return {R{}, err};
  return {std::move(reply), {}};
}

Result<AgentInitResBody> AgentClient::agentInitialization(std::shared_ptr<jex::Body> body,
                                                          const CallContext& ctx) {
  return call<AgentInitResBody>("POST", "initialization", nullptr, std::move(body), ctx);
}

Result<AgentListTaskResBody> AgentClient::agentListTask(const std::string& agentToken,
                                                        const CallContext& ctx) {
  // The one call that carries the token in the query and has no body.
  return call<AgentListTaskResBody>("GET", "listTask", &agentToken, nullptr, ctx);
}

Result<AgentUpdateResBody> AgentClient::agentUpdataTask(std::shared_ptr<jex::Body> body,
                                                        const CallContext& ctx) {
  return call<AgentUpdateResBody>("PUT", "update", nullptr, std::move(body), ctx);
}

Result<AgentFileSystemNotifyResBody> AgentClient::agentFileSystemNotify(
    std::shared_ptr<jex::Body> body, const CallContext& ctx) {
  return call<AgentFileSystemNotifyResBody>("POST", "fsNotify", nullptr, std::move(body), ctx);
}

Error AgentClient::agentQuitTask(std::shared_ptr<jex::Body> body, const CallContext& ctx) {
  jex::JexResponse resp;
  if (Error err = send("PUT", "quit", nullptr, std::move(body), ctx, resp)) return err;
  // The stream is closed unread and a failure to close is ignored. Success therefore means only
  // that send() passed; a statusCode in the answer goes unseen.
  if (auto stream = resp.Body()) (void)stream->Close();
  return {};
}

Result<AgentGetUploadSTSRes> AgentClient::agentGetUploadSTS(std::shared_ptr<jex::Body> body,
                                                            const CallContext& ctx) {
  auto [reply, err] =
      call<AgentGetUploadSTSRes>("POST", "getUploadSTS", nullptr, std::move(body), ctx);
  if (err) return {AgentGetUploadSTSRes{}, err};
  // An error reply has no keys: stop here with the service's word rather than let the caller
  // fail later on decrypting nothing.
  if (reply.StatusCode != common::AGENT_STATUS_OK) {
    return {
        AgentGetUploadSTSRes{},
        errors::Errorf("get upload STS refused, status code: %d (%s), message: %s",
                       reply.StatusCode, common::AgentStatusMap[reply.StatusCode], reply.Message)};
  }
  return {std::move(reply), {}};
}

Result<std::shared_ptr<AgentClient>> NewClientWithConfig(const AgentClientConfiguration& conf) {
  auto [creds, cerr] = auth::NewJexCredentials(conf.Ak, conf.Sk);
  // Bad keys end the set-up here, before InitClient below touches state shared by the process.
  if (cerr) return {nullptr, cerr};

  auto jc = std::make_shared<jex::JexClientConfiguration>();
  jc->Endpoint = conf.Endpoint;
  jc->Region = kDefaultRegion;
  jc->UserAgent = DefaultUserAgent;
  jc->Credentials = creds;
  jc->SignOption = auth::NewDefaultSignOptions();
  jc->Retry = jex::DEFAULT_RETRY_POLICY;
  jc->ConnectionTimeoutInMillis = kConnectionTimeoutInMillis;
  jc->RedirectDisabled = conf.RedirectDisabled;

  http::ClientConfig hc;
  hc.RedirectDisabled = conf.RedirectDisabled;
  hc.DisableKeepAlives = false;
  hc.NoVerifySSL = false;
  http::InitClient(hc);

  auto client = std::make_shared<AgentClient>(jc, std::make_shared<auth::JexV1Signer>());
  client->Path = conf.Path;
  // The shared client's pool, under this client's own redirect rule.
  auto shared = http::SharedHTTPClient();
  if (!shared) return {nullptr, errors::New("the shared HTTP client is not set up")};
  auto view = std::make_shared<http::Client>(*shared);
  // The rule is set on the copy, so other users of the shared client keep theirs. It takes the
  // flag from this configuration because an earlier set-up may have fixed the shared client with
  // another value.
  view->CheckRedirect = sameHostRedirects(conf.RedirectDisabled);
  client->HTTPClient = view;
  return {client, {}};
}

}  // namespace tarnwell::agent
