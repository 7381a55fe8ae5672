// AgentClient: the agent's client of the migration service's control server. A core client
// (JexClient, "jex-auth-v1" with the account keys, the default retry policy) with the six calls,
// each a JSON request on the one path `Server.Path` told apart by a query key. The calls return
// the core's errors unlogged and unchanged; the reply's statusCode is the caller's to judge,
// except for agentGetUploadSTS, which fails on any status other than AGENT_STATUS_OK.
//
// Redirects: one to another host is never followed (the signature and the agent token would go
// with it); the 3xx answer ends the call with an error instead. With RedirectDisabled none is
// followed. The agent token and the account keys appear in no error text of this client.
//
// One client per process, shared by the generator's threads: it keeps no state between calls,
// and each call builds its own request and reply records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/control_records.h"
#include "base/errors.h"
#include "jex/body.h"
#include "jex/client.h"

#ifndef TARNWELL_DEFAULT_REGION
#define TARNWELL_DEFAULT_REGION "central"
#endif

namespace tarnwell::agent {

// The region of the core configuration of the control-server client.
inline constexpr const char* kDefaultRegion = TARNWELL_DEFAULT_REGION;

// "jex-sdk-core/1.3.3/<toolchain>/linux/amd64".
std::string BuildDefaultUserAgent();
inline const std::string DefaultUserAgent = BuildDefaultUserAgent();

struct AgentClientConfiguration {
  std::string Ak;
  std::string Sk;
  std::string Endpoint;  // host[:port], optionally with "http://" or "https://"
  bool RedirectDisabled = false;
  // The call path; empty: Server.Path of the running configuration at each call, and
  // "/v1/agent" when that is empty too.
  std::string Path;
};

class AgentClient : public jex::JexClient {
 public:
  using jex::JexClient::JexClient;

  // Each call may be given a context: once it is cancelled the call ends (also while it waits
  // for an answer or between retries) with the context's error. Without one a call ends only by
  // its own time-outs.
  using CallContext = std::optional<tarnwell::Context>;

  // POST "initialization"; body: AgentInitializationConfig.
  Result<AgentInitResBody> agentInitialization(std::shared_ptr<jex::Body> body,
                                               const CallContext& ctx = std::nullopt);
  // GET "listTask" with "agentToken" = agentToken.
  Result<AgentListTaskResBody> agentListTask(const std::string& agentToken,
                                             const CallContext& ctx = std::nullopt);
  // PUT "update"; body: AgentUpdateReqConfig.
  Result<AgentUpdateResBody> agentUpdataTask(std::shared_ptr<jex::Body> body,
                                             const CallContext& ctx = std::nullopt);
  // POST "fsNotify"; body: AgentFileSystemNotify.
  Result<AgentFileSystemNotifyResBody> agentFileSystemNotify(
      std::shared_ptr<jex::Body> body, const CallContext& ctx = std::nullopt);
  // PUT "quit"; body: AgentQuitReqConfig. The reply body is not read.
  Error agentQuitTask(std::shared_ptr<jex::Body> body, const CallContext& ctx = std::nullopt);
  // POST "getUploadSTS"; body: AgentGetUploadSTSReq. A status other than 1 fails with the
  // service's message.
  Result<AgentGetUploadSTSRes> agentGetUploadSTS(std::shared_ptr<jex::Body> body,
                                                 const CallContext& ctx = std::nullopt);

  std::string Path;  // see AgentClientConfiguration::Path

 private:
  std::string callPath() const;
  // Sends one call and leaves the answer in resp; a 3xx answer (a redirect not followed) is an
  // error here (jex::RefuseUnfollowedRedirect).
  // agentToken: the value of the "agentToken" query key; null: no such key.
  Error send(const char* method, const char* call, const std::string* agentToken,
             std::shared_ptr<jex::Body> body, const CallContext& ctx, jex::JexResponse& resp);
  template <class R>
  Result<R> call(const char* method, const char* name, const std::string* agentToken,
                 std::shared_ptr<jex::Body> body, const CallContext& ctx);
};

// Fails with "accessKeyId should not be empty" / "secretKey should not be empty". Sets up the
// process's shared HTTP client (first set-up wins: redirects as given, keep-alives and certificate
// checks on) and gives the client its own view of it whose redirect rule keeps to one host.
Result<std::shared_ptr<AgentClient>> NewClientWithConfig(const AgentClientConfiguration& conf);

}  // namespace tarnwell::agent
