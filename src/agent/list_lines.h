// Object-list lines: the two unescapers, sizes, the destination name of a default line, and the
// download-link lookup of a VORDA source. The splitters of the three line formats are in
// utils/object_list_split.h; the builders that turn split lines into transfer tasks are methods of
// AgentGenerator (list_lines.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/generator.h"
#include "base/error_value.h"
#include "http/transport.h"

namespace tarnwell::agent {

// A query component: each %XX to its byte and "+" to a space. A "%" not followed by two hex
// digits fails with "invalid URL escape %q".
Result<std::string> QueryUnescape(std::string_view s);
// A path segment: the same, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);
// Escapes a text as a query component: letters, digits and -_.~ stay, a space becomes "+",
// every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// A decimal size; 0 when it is not a number, the nearest limit when out of the 64-bit range.
int64_t ParseListSize(std::string_view s);

// For a line of exactly 4 fields whose fourth is not "FORCE_OVERWRITE": that field unescaped as
// a query component; empty otherwise (and when it cannot be unescaped).
std::string FindDstObjectNameForHttp(const std::vector<std::string>& fields);

// Cuts the query and fragment of every http:// or https:// link in a text (http::CutQuery: a
// download link's query is its bearer signature), for log lines.
std::string CutLinkQueries(std::string_view text);

// The download link of a VORDA source object from the platform's file-metas interface:
// GET SrcEndpoint + "/vorda/1.0/file/metas" with appid, dlink=1, dlink_expire_min=10080, paths
// and spacetoken. The body decides (errno 0 and at least one item), not the status. Sent through
// `client` with an overall time-out of kLookupTimeout, since the caller holds the task's lock.
Result<std::string> GetDlinkForVORDAObject(const std::string& name, const MigrationTaskInfo& task,
                                           const http::Client& client);

}  // namespace tarnwell::agent
