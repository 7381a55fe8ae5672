// The HTTP client facility of the process, on libcurl, by component: headers, URLs and the
// transport's errors (header_url.h), the request and response records (message.h), connections
// and dialling (dial.h), the pooled Transport (round_trip.h) and the Client that follows
// redirects (client.h). Every layer above (the shared client, the safe client, the core client)
// is built from these pieces; this header includes them all.
//
// Ownership: a Transport owns its pool of curl handles and the connections in it; a response
// body owns the transfer until it is closed (the caller must close it).
#pragma once

#include "http/client.h"
#include "http/dial.h"
#include "http/header_url.h"
#include "http/message.h"
#include "http/round_trip.h"
