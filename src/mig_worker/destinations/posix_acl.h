// POSIX access ACLs in the kernel's extended-attribute form ("system.posix_acl_access"), as the
// FILESYSTEM destination carries a replaced file's ACL over to the copy: a little-endian 32-bit
// version (2), then 8-byte entries of a 16-bit tag, 16-bit permissions and a 32-bit id.
//
// ParseACL takes only what the kernel would store (its posix_acl_valid rules), so that an ACL the
// copy cannot be given is known before the commit and the copy is made as narrow as for an
// unreadable one. It also refuses a user or group named twice, which the kernel keeps but never
// consults the second time: such a copy is narrower than the target, never wider. ReadAccessACL
// reads the whole attribute, whatever its size, up to the most an extended attribute's value may
// hold on Linux.
//
// Plain functions on values; safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::mig_worker {

inline constexpr const char* kAccessACL = "system.posix_acl_access";
inline constexpr uint32_t kACLVersion = 2;
// Linux keeps at most 64 KiB in one extended attribute's value (XATTR_SIZE_MAX): 8,191 entries.
inline constexpr size_t kMaxACLBytes = 65536;

inline constexpr uint16_t kACLUserObj = 0x01;
inline constexpr uint16_t kACLUser = 0x02;
inline constexpr uint16_t kACLGroupObj = 0x04;
inline constexpr uint16_t kACLGroup = 0x08;
inline constexpr uint16_t kACLMask = 0x10;
inline constexpr uint16_t kACLOther = 0x20;
// The id of the entries that name nobody (the owner, the owning group, the mask, everyone else).
inline constexpr uint32_t kACLUndefinedID = 0xffffffff;

struct ACLEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = 0;
};

// The entries of an access ACL, in the order given, or why the bytes are not one the kernel
// would store: the header's size and version, whole entries, known tags, permissions within rwx,
// exactly one owner, owning-group and everyone-else entry, at most one mask and one where named
// entries are, named users and groups each once and with a defined id, and the kernel's order
// (owner, named users, owning group, named groups, mask, everyone else).
Result<std::vector<ACLEntry>> ParseACL(std::string_view blob);

// The kernel's form of entries (ParseACL's inverse: what it parsed encodes to the same bytes).
std::string EncodeACL(const std::vector<ACLEntry>& entries);

// The permissions (rwx) of the first entry with tag, or 7 when there is none, so that a missing
// entry narrows nothing.
uint16_t ACLPerm(const std::vector<ACLEntry>& entries, uint16_t tag);

// The access ACL of the regular file `name` in dir (st: its status a moment ago): its bytes,
// nothing for a file without one (or a file system without ACLs), or why it cannot be read.
// attr is the attribute read (tests read a user attribute that the kernel does not check).
Result<std::optional<std::string>> ReadAccessACL(int dir, const std::string& name,
                                                 const struct stat& st,
                                                 const std::string& attr = kAccessACL);

}  // namespace tarnwell::mig_worker
