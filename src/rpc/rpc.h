// The call layer between agent and workers, common to both ends: the fixed HTTP paths, the
// upgrade token, the process nonce, the error every call gets once its connection is gone, and the
// token compare. docs/task-service.md describes the handshake and the frames. Everything here is
// stateless but the process nonce, which is made once and then only read.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error_value.h"

namespace tarnwell::rpc {

// The path a worker opens its call connection on, and the server's debug page.
inline constexpr std::string_view kCallPath = "/tarnwell/rpc";
inline constexpr std::string_view kDebugPath = "/debug/rpc";
// The value of the Upgrade header in both directions of the handshake.
inline constexpr std::string_view kUpgradeProtocol = "tarnwell-rpc/1";
// The request header that carries the agent's SecurityToken at the handshake.
inline constexpr std::string_view kTokenHeader = "Security-Token";
// The request header that carries the dialling process's nonce at the handshake: the server
// tells by it the connections of its own process (an in-process worker), whose leases end with
// the process.
inline constexpr std::string_view kProcessHeader = "Process-Nonce";

// A random text made once per process (32 hexadecimal digits). Another process cannot know it,
// so a connection that presents it was dialled by this process.
std::string_view ProcessNonce();

// The largest frame either end reads by default; a longer one closes the connection.
inline constexpr size_t kDefaultMaxFrame = size_t{64} << 20;

// What every call gets once its connection is closed, broken or refused: "connection is shut
// down". A caller that sees it dials again.
extern const Error ErrShutdown;

// Whether two tokens are equal, in time that does not depend on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace tarnwell::rpc
