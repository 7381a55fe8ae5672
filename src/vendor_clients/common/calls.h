// Requests the vendor clients build beyond the three object calls of ObjectClient (a restore, an
// ACL in a vendor's own document, a vendor's metadata call): send one signed request and take its
// status, or its small document. Safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error_value.h"
#include "vendor_clients/common/client.h"

namespace tarnwell::vendor_clients::common {

// Sends req; a status in ok closes the reply and gives none, any other status the reply's
// ServiceError.
Error SendForStatus(const ObjectClient& client, Request& req, std::initializer_list<int> ok,
                    const Context& ctx = {});
// Sends req; a 200 gives the reply's body (at most kMaxDocumentSize), any other status the
// reply's ServiceError.
Result<std::string> SendForDocument(const ObjectClient& client, Request& req,
                                    const Context& ctx = {});
// The texts of the elements at a path of names from the root ("AccessControlPolicy",
// "AccessControlList", "Grant"), in document order; an error for a text that is no XML.
Result<std::vector<std::string>> XmlTexts(std::string_view xml,
                                          const std::vector<std::string>& path);

}  // namespace tarnwell::vendor_clients::common
