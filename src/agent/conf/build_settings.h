// Settings fixed when the program is built: the control server used when agent.conf names none,
// and the web address shown by the version line. Override either with a compiler definition
// (-DTARNWELL_CONTROL_SERVER_HOST='"https://..."'). Constants only; safe from any thread.
#pragma once

#ifndef TARNWELL_CONTROL_SERVER_HOST
// A reserved name that never resolves: a deployment names its control server in agent.conf or
// builds with its own default, and a forgotten Server.Host fails loudly instead of reaching a
// stranger.
#define TARNWELL_CONTROL_SERVER_HOST "https://migration-control.tarnwell.example"
#endif

#ifndef TARNWELL_PRODUCT_WEB_ADDRESS
#define TARNWELL_PRODUCT_WEB_ADDRESS "https://www.tarnwell.example"
#endif

namespace tarnwell::agent {

inline constexpr const char* kDefaultServerHost = TARNWELL_CONTROL_SERVER_HOST;
inline constexpr const char* kDefaultServerPath = "/v1/agent";
inline constexpr const char* kProductWebAddress = TARNWELL_PRODUCT_WEB_ADDRESS;
inline constexpr const char* kVersion = "v1.3.3";

}  // namespace tarnwell::agent
