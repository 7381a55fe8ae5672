// Object-list files: the download of a slice to its local file, IP lists read from the object
// storage service and the rotation of their addresses (the local file helpers are in
// utils/file_helpers.h). The reading of a slice into a task's local buffer is
// AgentGenerator::generateTaskTolocalBuffer (object_list.cc): it holds the task's TaskBuffer.Mu
// throughout, so every request it makes (IP list, download links) is bounded in time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error_value.h"
#include "http/transport.h"

namespace tarnwell::agent {

// GET url into filePath (created or truncated, mode 0644): status 200 and exactly Content-Length
// bytes, or (-1, error); a reply without a length fails with "written content size does not match
// the response content". A failed download may leave a partial file. Error texts carry the URL
// without its query (a download link's signature).
Result<int64_t> downloadFile2Local(const std::string& url, const std::string& filePath);
Result<int64_t> downloadFile2Local(const http::Client& client, const std::string& url,
                                   const std::string& filePath);

// Largest IP-list object read: an IP list is a few lines.
inline constexpr int64_t kMaxIPListBytes = int64_t{1} << 20;

// The IP list at fileLocation ("ruk:/<bucket>/<object>") read with a fresh object storage client
// for ak, sk and endpoint: the trimmed non-empty lines whose host is a dotted IPv4 address, in
// file order (possibly none). A line of 65536 bytes or more fails the read, and so does an object
// of more than kMaxIPListBytes ("error reading IP list: object ruk:/<bucket>/<object> larger than
// 1048576 bytes"), of which no more than that is read.
Result<std::vector<std::string>> GetIPListTypeEndpoint(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& endpoint,
                                                       const std::string& fileLocation);
// The IP-list lines kept from an object's text (the rule above).
Result<std::vector<std::string>> ParseIPList(std::string_view text);

// The address and backup address of the n-th task built in a reading step from a non-empty list:
// entry n mod L, and entry (i + n mod (L-1) + 1) mod L when L > 1, else the address itself. An
// empty list gives two empty addresses.
std::pair<std::string, std::string> RotateAddress(const std::vector<std::string>& ips, int64_t n);

}  // namespace tarnwell::agent
