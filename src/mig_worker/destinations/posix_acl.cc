/*
 * Turns the bytes of an access ACL attribute into entries and back, and reads those bytes from a
 * file. ReadAccessACL returns the value as it found it, without judging its content; ParseACL is
 * where the bytes are checked and become a list of entries. EncodeACL and ACLPerm work on such a
 * list and check nothing themselves. The functions share no state, and expected failures come back
 * as the error half of a Result.
 */
#include "mig_worker/destinations/posix_acl.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <unordered_set>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "mig_worker/local_files.h"

namespace tarnwell::mig_worker {

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 8;
// Size queries before a value that keeps growing between the query and the read is given up.
constexpr int kReadTries = 8;

// Builds the value from the highest byte down, so the host's byte order and the field's alignment
// do not matter: 04 00 with n = 2 gives 4. n may be at most 4, the width of the result.
uint32_t le(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The place of a tag in the kernel's order (from 1), or 0 for a tag it does not know.
int rankOf(uint16_t tag) {
  switch (tag) {
    case kACLUserObj:
      return 1;
    case kACLUser:
      return 2;
    case kACLGroupObj:
      return 3;
    case kACLGroup:
      return 4;
    case kACLMask:
      return 5;
    case kACLOther:
      return 6;
    default:
      return 0;
  }
}

const char* tagName(uint16_t tag) {
  switch (tag) {
    case kACLUserObj:
      return "USER_OBJ";
    case kACLUser:
      return "USER";
    case kACLGroupObj:
      return "GROUP_OBJ";
    case kACLGroup:
      return "GROUP";
    case kACLMask:
      return "MASK";
    case kACLOther:
      return "OTHER";
    default:
      return "?";
  }
}

}  // namespace

Result<std::vector<ACLEntry>> ParseACL(std::string_view blob) {
  auto refuse = [](Error why) -> Result<std::vector<ACLEntry>> {
    return {{}, errors::Errorf("not an access ACL: %w", why)};
  };
  // Must come before the entry-size check: the sizes are unsigned, so subtracting the header from
  // a shorter blob would wrap around.
  if (blob.size() < kHeaderBytes) {
    return refuse(errors::Errorf("%d bytes, shorter than its header", blob.size()));
  }
  // 28 bytes pass as a header and three entries; 30 leave a remainder of 2. The loop below relies
  // on this to read 8 bytes at each step without a bounds check.
  if ((blob.size() - kHeaderBytes) % kEntryBytes != 0) {
    return refuse(errors::Errorf("%d bytes, not a header and whole entries of %d bytes",
                                 blob.size(), kEntryBytes));
  }
  if (blob.size() > kMaxACLBytes) {
    return refuse(errors::Errorf("%d bytes, more than an attribute holds", blob.size()));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  if (uint32_t v = le(p, 4); v != kACLVersion) {
    return refuse(errors::Errorf("version %d, not %d", v, kACLVersion));
  }
  std::vector<ACLEntry> entries;
  entries.reserve((blob.size() - kHeaderBytes) / kEntryBytes);
  // Ranks run from 1 to 6; slot 0 stays unused because an unknown tag returns before it is
  // counted.
  int seen[7] = {};  // entries by rank
  int lastRank = 0;
  std::unordered_set<uint32_t> users, groups;
  for (size_t at = kHeaderBytes; at < blob.size(); at += kEntryBytes) {
    const ACLEntry e{static_cast<uint16_t>(le(p + at, 2)), static_cast<uint16_t>(le(p + at + 2, 2)),
                     le(p + at + 4, 4)};
    const int rank = rankOf(e.tag);
    if (rank == 0) return refuse(errors::Errorf("unknown tag %#x", e.tag));
    if ((e.perm & ~07) != 0) {
      return refuse(
          errors::Errorf("%s entry with permissions %#o beyond rwx", tagName(e.tag), e.perm));
    }
    const bool named = e.tag == kACLUser || e.tag == kACLGroup;
    if (!named && seen[rank] > 0) {
      return refuse(errors::Errorf("more than one %s entry", tagName(e.tag)));
    }
    if (named) {
      if (e.id == kACLUndefinedID) {
        return refuse(errors::Errorf("%s entry with the undefined id", tagName(e.tag)));
      }
      // Users and groups have separate sets, so user 1000 and group 1000 may both be named.
      if (!(e.tag == kACLUser ? users : groups).insert(e.id).second) {
        return refuse(errors::Errorf("%s %d named twice", tagName(e.tag), e.id));
      }
    }
    // Equal ranks pass, which lets several named users or groups follow each other. entries.back()
    // exists here: lastRank is 0 until the first entry is stored, and no accepted rank is below 1.
    if (rank < lastRank) {
      return refuse(errors::Errorf("%s entry after the %s entry", tagName(e.tag),
                                   tagName(entries.back().tag)));
    }
    lastRank = rank;
    ++seen[rank];
    entries.push_back(e);
  }
  for (uint16_t tag : {kACLUserObj, kACLGroupObj, kACLOther}) {
    if (seen[rankOf(tag)] == 0) return refuse(errors::Errorf("no %s entry", tagName(tag)));
  }
  // A mask without named entries is accepted; only the reverse is refused.
  if ((!users.empty() || !groups.empty()) && seen[rankOf(kACLMask)] == 0) {
    return refuse(errors::New("named entries without a MASK entry"));
  }
  return {std::move(entries), {}};
}

std::string EncodeACL(const std::vector<ACLEntry>& entries) {
  std::string out;
  out.reserve(kHeaderBytes + kEntryBytes * entries.size());
  // The mirror of le: lowest byte first, so 2 written with n = 4 becomes 02 00 00 00.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(kACLVersion, 4);
  for (const ACLEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

uint16_t ACLPerm(const std::vector<ACLEntry>& entries, uint16_t tag) {
  for (const ACLEntry& e : entries) {
    if (e.tag == tag) return e.perm & 07;
  }
  return 07;
}

Result<std::optional<std::string>> ReadAccessACL(int dir, const std::string& name,
                                                 const struct stat& st, const std::string& attr) {
  using Read = Result<std::optional<std::string>>;
  // Any failed open leads to the read by name, not only a refused permission.
  OwnedFd fd(openRegularAt(dir, name.c_str(), st, O_RDONLY));
  std::string path;
  if (!fd) {
    // Unreadable to the worker: the attribute is still there to read by name, through the
    // directory's descriptor (which no test hook replaces).
    path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  }
  auto get = [&](char* buf, size_t size) {
    return fd ? ::fgetxattr(fd.get(), attr.c_str(), buf, size)
              : ::lgetxattr(path.c_str(), attr.c_str(), buf, size);
  };
  // The size first, then the value; a value that grew in between answers ERANGE and is asked
  // for again.
  for (int tries = 0; tries < kReadTries; ++tries) {
    ssize_t size = get(nullptr, 0);
    if (size >= 0 && static_cast<size_t>(size) > kMaxACLBytes) {
      return Read{std::nullopt, errors::Errorf("getxattr %s: a value of %d bytes, more than %d",
                                               name, size, kMaxACLBytes)};
    }
    // A read of 0 bytes would answer the size again, not the value: an empty value is empty.
    if (size == 0) return Read{std::string(), {}};
    // When the size query failed, the buffer stays empty and n takes the negative size, so the
    // errno tests below judge that first call.
    std::string blob(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    ssize_t n = size < 0 ? size : get(blob.data(), blob.size());
    if (n >= 0) {
      // The value may have shrunk since the query: 44 bytes asked for and 28 returned leave 28.
      blob.resize(static_cast<size_t>(n));
      return Read{std::move(blob), {}};
    }
    // No ACL is a success without a value, unlike the empty string above, which ParseACL refuses
    // as shorter than its header.
    if (errno == ENODATA || errno == EOPNOTSUPP) return Read{std::nullopt, {}};
    if (errno != ERANGE) return Read{std::nullopt, io::NewPathError("getxattr", name, errno)};
  }
  // Reached only when every try ended in ERANGE.
  return Read{std::nullopt, io::NewPathError("getxattr", name, ERANGE)};
}

}  // namespace tarnwell::mig_worker
