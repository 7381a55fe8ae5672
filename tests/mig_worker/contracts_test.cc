#include "mig_worker/contracts.h"

#include <gtest/gtest.h>

namespace tarnwell::mig_worker {
namespace {

TEST(WorkerContracts, AbsentObjectRecognisedThroughAnyWrappingNeverByText) {
  Error absent = objectNotExistError("dir/a.txt");
  EXPECT_EQ(absent.Text(), "object not exist: dir/a.txt");
  struct Case {
    const char* name;
    Error err;
    bool absent;
  };
  const Case cases[] = {
      {"as the destination gives it", absent, true},
      {"wrapped twice", errors::Errorf("verify: %w", errors::Errorf("get meta: %w", absent)), true},
      {"inside a destination error", NewDestinationError(DEST_PREPARE_ERROR, "RUK", absent), true},
      {"the same text, another value", errors::New("object not exist: dir/a.txt"), false},
      {"formatted without %w", errors::Errorf("%v", absent), false},
      {"no error", Error(), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsObjectNotExist(tc.err), tc.absent) << tc.name;
}

TEST(WorkerContracts, PutObjectCodeFromTheFirstDestinationErrorElseTwo) {
  Error cause = errors::New("connection reset");
  Error dest = NewDestinationError(DEST_UPLOAD_PART_ERROR, "RUK", cause);
  EXPECT_EQ(dest.Text(), "[RUK] connection reset");
  EXPECT_TRUE(errors::Is(dest, cause));
  struct Case {
    const char* name;
    Error err;
    WorkerErrorCodeType code;
  };
  const Case cases[] = {
      {"as returned", dest, DEST_UPLOAD_PART_ERROR},
      {"wrapped", errors::Errorf("attempt 2: %w", dest), DEST_UPLOAD_PART_ERROR},
      {"outer one wins",
       NewDestinationError(DEST_COMPLETE_UPLOAD_ERROR, "VORDA", errors::Errorf("%w", dest)),
       DEST_COMPLETE_UPLOAD_ERROR},
      {"any other error", errors::Errorf("put: %w", cause), RUK_PUT_OBJECT_ERROR},
  };
  for (const Case& tc : cases) EXPECT_EQ(putObjectErrorCode(tc.err), tc.code) << tc.name;
}

TEST(WorkerContracts, BodyIsExactlyTheAnnouncedLengthOrAnError) {
  struct Case {
    const char* data;
    int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {"abcdef", 6, true},   {"", 0, true},      {"abcde", 6, false},
      {"abcdefg", 6, false}, {"abc", -1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.data << "/" << tc.want);
    io::BytesReader r(tc.data);
    auto [body, err] = readBodyExactly(r, tc.want);
    if (!tc.ok) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body.Size, tc.want);
    auto [all, rerr] = io::ReadAll(*body.Reader);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(all, tc.data);
    EXPECT_FALSE(body.Reader->Close());
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
