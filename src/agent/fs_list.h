// The local directory listing of a FILESYSTEM migration task: the walk of the tree under the
// task's SrcPrefix (without the FILESYSTEM destination's temporary files, utils::IsWriteTempName,
// each left out with a Warn line naming it), the exclusion and time filters, the listing slices
// written to Agent.DataPath and their names. The steps that talk to the control server and the
// object store (the listing itself, its upload with temporary credentials and the notification)
// are methods of AgentGenerator in fs_list.cc; the slice format is in docs/local-listing.md.
//
// The walk runs on the caller's thread and feeds a bounded queue that one writer thread drains;
// the two share nothing else. Everything declared here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/generator.h"
#include "base/error_value.h"

namespace tarnwell::agent {

// One file found by the walk, as it is queued for the writer.
struct LocalFileInfo {
  std::string Name;          // the path as walked, escaped as a URL query component
  int64_t LastModified = 0;  // Unix seconds
  int64_t Size = 0;          // bytes
};

// Room of the queue between the walk and the writer: the walk may run this far ahead of slow
// uploads, and no further.
inline constexpr size_t kLocalListQueueSize = 10000;
// The write buffer of a slice file.
inline constexpr size_t kSliceWriteBuffer = 4096;

// True when any non-empty element of notInclude occurs inside text.
bool HitNotInclude(const std::vector<std::string>& notInclude, std::string_view text);
// NotIncludeConfig split at every "=:="; an empty configuration gives an empty list.
std::vector<std::string> SplitNotInclude(const std::string& config);
// Whether the writer leaves a file out for the task's time window: both bounds above 0 and the
// modification time strictly between them.
bool OutsideTimeFilter(const MigrationTaskInfo& task, int64_t lastModified);

// Directories a walk holds open at once (besides the root); a deeper tree is walked all the same.
inline constexpr size_t kWalkMaxOpenDirs = 64;

// Walks the tree at root depth first, the entries of each directory in byte order of their names;
// nothing is followed through a symbolic link (a link is reported as a file of its own, with its
// own size and time, and so is a root that is a link). visit gets every entry that is not a
// directory, the path being root for the root itself and root joined with the names below it.
// Every entry is looked at and opened relative to the descriptor of its directory, never by its
// path: a directory swapped for a link during the walk is listed as the link it then is, never
// followed. The first error ends the walk and is returned: a root or entry whose status cannot be
// read, a directory that cannot be read (or that changed while the walk was below it), or visit's
// own. maxOpenDirs: how many directories below the root it holds open at most.
Error WalkLocalTree(
    const std::string& root,
    const std::function<Error(const std::string& path, int64_t mtime, int64_t size)>& visit,
    size_t maxOpenDirs = kWalkMaxOpenDirs);

// The common part of a task's slice names and of the folder they are uploaded to: upper-cased
// SrcDataProvider "_" TaskID "_FS_" DstBucket.
std::string FileSystemListPrefix(const MigrationTaskInfo& task);
// prefix "_" index.
std::string FileSystemSliceName(const std::string& prefix, int64_t index);
// "objectlist/" prefix "/" the base name of the slice file.
std::string FileSystemSliceObject(const std::string& prefix, const std::string& slicePath);

}  // namespace tarnwell::agent
