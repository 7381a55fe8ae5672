// Internal to the http package: the response body of a round trip, which pulls the body from its
// transfer as it is read and gives the connection back to the pool when the body ends or is
// closed. It belongs to the thread that reads it.
#pragma once

#include <memory>

#include "base/io.h"
#include "http/internal/transfer.h"

namespace tarnwell::http {

std::shared_ptr<io::ReadCloser> NewBodyReader(std::unique_ptr<Transfer> t);

}  // namespace tarnwell::http
