/*
 * Checks which encoded access ACLs ParseACL takes and why it refuses the others. A table pairs
 * each blob, mostly built with EncodeACL, with a piece of the expected refusal or with null. Blobs
 * that are taken must encode back to the same bytes; refused ones must fail for the stated reason.
 * EncodeACL therefore has to write entries as given, unsorted and unchecked, or the malformed
 * blobs could not be built.
 */
#include "mig_worker/destinations/posix_acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::mig_worker {
namespace {

// The id carried by entries that name nobody: owner, owning group, mask and everyone else. On a
// named user it is refused.
constexpr uint32_t kNone = kACLUndefinedID;

// A valid ACL of n + 4 entries in the order the parser demands. The ids rise from 10000, so no
// user is named twice, and the mask is there because named entries require one.
std::vector<ACLEntry> WithNamedUsers(int n) {
  std::vector<ACLEntry> e{{kACLUserObj, 6, kNone}};
  for (int i = 0; i < n; ++i) e.push_back({kACLUser, 4, static_cast<uint32_t>(10000 + i)});
  e.push_back({kACLGroupObj, 4, kNone});
  e.push_back({kACLMask, 6, kNone});
  e.push_back({kACLOther, 0, kNone});
  return e;
}

// What the parser takes and refuses, against the rules the kernel applies before it stores an
// access ACL; what it takes encodes back to the very bytes.
TEST(PosixACL, ParseTakesOnlyWhatTheKernelStores) {
  // Also the base for the damaged blobs below: 4 header bytes and three entries of 8, 28 bytes in
  // all. Cutting off 3 leaves the last entry incomplete.
  const std::string minimal =
      EncodeACL({{kACLUserObj, 6, kNone}, {kACLGroupObj, 4, kNone}, {kACLOther, 4, kNone}});
  std::string version1 = minimal;
  // The version's low byte comes first. The entries stay valid, so the version is the only ground
  // for refusal.
  version1[0] = 1;
  // With a limit of 65,536 bytes, (65536 - 4) / 8 is 8,191 whole entries; less the four unnamed
  // ones, 8,187 users. That encodes to 65,532 bytes, and one user more, as in the table's last
  // row, makes 65,540.
  std::string largest = EncodeACL(WithNamedUsers((kMaxACLBytes - 4) / 8 - 4));
  ASSERT_EQ(largest.size(), kMaxACLBytes - 4);  // 64 KiB less one entry's room: whole entries
  // Some blobs break several rules, so the expected text also fixes which is reported first. Three
  // OTHER entries are refused as duplicates, not for the missing owner, and a named user after
  // OTHER for its place, not for the missing mask.
  struct Case {
    const char* name;
    std::string blob;
    const char* refusal;  // a part of the refusal's text; null: taken
  } cases[] = {
      {"owner, owning group, everyone else", minimal, nullptr},
      {"a mask without named entries",
       EncodeACL({{kACLUserObj, 7, kNone},
                  {kACLGroupObj, 5, kNone},
                  {kACLMask, 5, kNone},
                  {kACLOther, 0, kNone}}),
       nullptr},
      {"named users and groups, one id in both",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUser, 6, 1000},
                  {kACLUser, 4, 1001},
                  {kACLGroupObj, 4, kNone},
                  {kACLGroup, 6, 1000},
                  {kACLMask, 6, kNone},
                  {kACLOther, 0, kNone}}),
       nullptr},
      {"8,187 named users (near the attribute's size)", largest, nullptr},
      {"three OTHER entries",
       EncodeACL({{kACLOther, 6, kNone}, {kACLOther, 4, kNone}, {kACLOther, 0, kNone}}),
       "more than one OTHER entry"},
      {"two USER_OBJ entries",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUserObj, 7, kNone},
                  {kACLGroupObj, 4, kNone},
                  {kACLOther, 4, kNone}}),
       "more than one USER_OBJ entry"},
      {"two masks",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUser, 6, 7},
                  {kACLGroupObj, 4, kNone},
                  {kACLMask, 6, kNone},
                  {kACLMask, 7, kNone},
                  {kACLOther, 0, kNone}}),
       "more than one MASK entry"},
      {"no owning group", EncodeACL({{kACLUserObj, 6, kNone}, {kACLOther, 4, kNone}}),
       "no GROUP_OBJ entry"},
      {"no everyone-else entry", EncodeACL({{kACLUserObj, 6, kNone}, {kACLGroupObj, 4, kNone}}),
       "no OTHER entry"},
      {"a named user without a mask",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUser, 6, 7},
                  {kACLGroupObj, 4, kNone},
                  {kACLOther, 0, kNone}}),
       "named entries without a MASK entry"},
      {"a named group without a mask",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLGroupObj, 4, kNone},
                  {kACLGroup, 6, 7},
                  {kACLOther, 0, kNone}}),
       "named entries without a MASK entry"},
      {"a user named twice",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUser, 6, 7},
                  {kACLUser, 4, 7},
                  {kACLGroupObj, 4, kNone},
                  {kACLMask, 6, kNone},
                  {kACLOther, 0, kNone}}),
       "USER 7 named twice"},
      {"a named user with the undefined id",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLUser, 6, kNone},
                  {kACLGroupObj, 4, kNone},
                  {kACLMask, 6, kNone},
                  {kACLOther, 0, kNone}}),
       "USER entry with the undefined id"},
      {"the owning group before the owner",
       EncodeACL({{kACLGroupObj, 4, kNone}, {kACLUserObj, 6, kNone}, {kACLOther, 4, kNone}}),
       "USER_OBJ entry after the GROUP_OBJ entry"},
      {"an entry after everyone else",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {kACLGroupObj, 4, kNone},
                  {kACLOther, 4, kNone},
                  {kACLUser, 6, 7}}),
       "USER entry after the OTHER entry"},
      {"an unknown tag",
       EncodeACL({{kACLUserObj, 6, kNone},
                  {0x40, 6, kNone},
                  {kACLGroupObj, 4, kNone},
                  {kACLOther, 4, kNone}}),
       "unknown tag 0x40"},
      {"permissions beyond rwx",
       EncodeACL({{kACLUserObj, 016, kNone}, {kACLGroupObj, 4, kNone}, {kACLOther, 4, kNone}}),
       "permissions 016 beyond rwx"},
      {"truncated inside an entry", minimal.substr(0, minimal.size() - 3),
       "not a header and whole entries"},
      {"shorter than the header", "\x02\x00", "shorter than its header"},
      {"the header alone", minimal.substr(0, 4), "no USER_OBJ entry"},
      {"version 1", version1, "version 1, not 2"},
      {"more than an attribute holds", EncodeACL(WithNamedUsers((kMaxACLBytes - 4) / 8 - 3)),
       "more than an attribute holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entries, err] = ParseACL(c.blob);
    if (!c.refusal) {
      ASSERT_FALSE(err) << err.Text();
      // Comparing bytes rather than entries also shows that order, permissions and the undefined
      // ids survive the round trip.
      EXPECT_EQ(EncodeACL(entries), c.blob);
    } else {
      ASSERT_TRUE(err);
      // Only a part of the message is compared, so its wording may grow around that part, but a
      // refusal on other grounds still fails the case.
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
