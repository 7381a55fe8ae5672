/*
 * Checks that errors wrap one another as a tree and can be searched by identity or by type. Errorf
 * adds a branch for each %w and CodedError adds one for its cause; Is and As then walk down
 * through both kinds.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A typed error whose text leaves out its cause, so a search that finds the cause must have gone
// through Unwrap and not through the text.
class CodedError : public ErrorBase {
 public:
  CodedError(int code, Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string Text() const override { return "code " + std::to_string(code_); }
  std::vector<Error> Unwrap() const override {
    // An empty cause yields no branches, rather than a branch holding an empty error.
    if (cause_) return {cause_};
    return {};
  }
  int code() const { return code_; }

 private:
  int code_;
  Error cause_;
};

TEST(Errors, EmptyIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(errors::Is(none, Error()));
  // An empty target matches only an empty error, not the end of a chain.
  EXPECT_FALSE(errors::Is(errors::New("x"), Error()));
  EXPECT_EQ(errors::As<CodedError>(none), nullptr);
}

TEST(Errors, AsAndIsThroughTypedAndFormattedWrapping) {
  const Error sentinel = errors::New("not found");
  Error typed = MakeError<CodedError>(20, sentinel);
  Error outer = errors::Errorf("verify %s: %w", "k", typed);
  auto coded = errors::As<CodedError>(outer);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code(), 20);
  EXPECT_TRUE(errors::Is(outer, sentinel));
  EXPECT_EQ(errors::Unwrap(outer), typed);
  // Several %w causes are all visible.
  const Error other = errors::New("other");
  Error both = errors::Errorf("%w and %w", sentinel, other);
  EXPECT_TRUE(errors::Is(both, sentinel));
  EXPECT_TRUE(errors::Is(both, other));
}

TEST(Errors, SearchReachesEveryBranchAtAnyDepth) {
  const Error sentinel = errors::New("gone");
  // The typed error sits in the second cause, under a format and another typed error.
  Error deep = MakeError<CodedError>(7, errors::Errorf("inner: %w", sentinel));
  Error tree = errors::Errorf("a: %w; b: %w", errors::New("first"),
                              MakeError<CodedError>(1, errors::Errorf("mid: %w", deep)));
  EXPECT_EQ(tree.Text(), "a: first; b: code 1");
  EXPECT_TRUE(errors::Is(tree, sentinel));
  EXPECT_TRUE(errors::Is(tree, deep));
  ASSERT_NE(errors::As<CodedError>(tree), nullptr);
  // Code 7 lies below code 1 in the same branch, so the search meets 1 first.
  EXPECT_EQ(errors::As<CodedError>(tree)->code(), 1);  // the first one met, depth first
  EXPECT_EQ(errors::Unwrap(errors::Unwrap(deep)), sentinel);
  EXPECT_FALSE(errors::Is(tree, errors::New("gone")));  // identity, not text
}

}  // namespace
}  // namespace tarnwell
