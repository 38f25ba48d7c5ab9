/*
 * Tests the error table, AppError messages, CodeOf over wrapped chains, and IsKnownCode. They pin
 * the table's size and its ends, and show that an unknown code borrows the CONTROL_UNAVAILABLE
 * message while keeping its own code. A non-App kind, a null error and a successful result all
 * read as CONTROL_UNAVAILABLE.
 */
#include "core/foundation/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune {
namespace {

// Each code must also be unique and have a non-empty message; a failed insert into the set catches
// a duplicate.
TEST(ErrorTable, HoldsTwentySevenDistinctCodesInOrder) {
  auto table = ErrorTable();
  ASSERT_EQ(table.size(), 27u);
  EXPECT_EQ(table.front().code, "AUTH_INVALID");
  EXPECT_EQ(table[6].code, "CONTROL_UNAVAILABLE");
  EXPECT_EQ(table.back().code, "INVALID_INPUT");
  std::set<std::string_view> codes;
  for (const auto& e : table) {
    EXPECT_TRUE(codes.insert(e.code).second) << e.code;
    EXPECT_FALSE(e.message.empty()) << e.code;
  }
}

TEST(AppError, TextIsTheMessageOfItsCode) {
  EXPECT_EQ((AppError{"RATE_LIMITED", 0}.Error()), "请求过于频繁，请稍后重试");
  EXPECT_EQ((AppError{"STORAGE_LOCKED", 0}.Error()), "安全存储暂时无法解锁，请解锁系统钥匙串后重试");
  // An unknown code and the empty code both get the CONTROL_UNAVAILABLE message.
  EXPECT_EQ((AppError{"NOT_A_CODE", 0}.Error()), "暂时无法同步，请稍后重试");
  EXPECT_EQ((AppError{"", 0}.Error()), "暂时无法同步，请稍后重试");
  EXPECT_EQ(NewAppError(kInvalidInput).Text(), "输入不符合要求");
}

TEST(CodeOf, FollowsWrappedCausesAndDefaultsToControlUnavailable) {
  // The retry hint set two wraps deep is still reached through FindApp.
  Error limited = Error::App(kRateLimited, 1500);
  Error wrapped = Error::Wrap("sync", Error::Wrap("panel", limited));
  EXPECT_EQ(CodeOf(wrapped), "RATE_LIMITED");
  ASSERT_NE(wrapped.FindApp(), nullptr);
  EXPECT_EQ(wrapped.FindApp()->RetryAfterMs, 1500);

  EXPECT_EQ(CodeOf(Error::Other(ErrorKind::IO, "open: no such file")), "CONTROL_UNAVAILABLE");
  Error io = Error::IO(2, "open x: No such file or directory");
  EXPECT_EQ(io.Kind(), ErrorKind::IO);
  EXPECT_EQ(io.Errno(), 2);
  EXPECT_EQ(CodeOf(io), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(Error::App(kCancelled).Errno(), 0);
  // The key provider's failure is recognised by kind anywhere in the chain.
  Error keyless = Error::Wrap("load", Error::KeyStorageUnavailable());
  EXPECT_TRUE(keyless.Is(ErrorKind::KeyStorageUnavailable));
  // Kind decides, not text: an Internal error with the same words is not KeyStorageUnavailable.
  EXPECT_FALSE(Error::Other(ErrorKind::Internal, "system key storage unavailable")
                   .Is(ErrorKind::KeyStorageUnavailable));
  EXPECT_EQ(CodeOf(Error::Wrap("read", Error::Other(ErrorKind::IO, "eio"))), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(CodeOf(Error::KeyStorageUnavailable()), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(CodeOf(static_cast<const Error*>(nullptr)), "CONTROL_UNAVAILABLE");
  // A successful Result has no error and so also reads as CONTROL_UNAVAILABLE.
  EXPECT_EQ(CodeOf(Result<int>(3)), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(CodeOf(Result<int>(Fail(kCancelled))), "CANCELLED");
  // An app error created from an unknown word still reports that word: callers
  // compare codes, and only the message falls back.
  EXPECT_EQ(CodeOf(Error::App("SOMETHING")), "SOMETHING");
}

// Only an exact match counts: letter case, a leading or trailing space and a trailing newline each
// make a text unknown. MessageOf is empty exactly when IsKnownCode is false.
TEST(KnownCode, AcceptsOnlyExactCodes) {
  struct Case {
    std::string_view text;
    bool known;
  } cases[] = {
      {"CANCELLED", true}, {"INVALID_INPUT", true}, {"AUTH_INVALID", true},
      {"cancelled", false}, {" CANCELLED", false}, {"CANCELLED ", false},
      {"", false},         {"CANCELLED\n", false}, {"UNKNOWN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsKnownCode(c.text), c.known) << c.text;
    EXPECT_EQ(MessageOf(c.text).empty(), !c.known) << c.text;
  }
  for (const auto& e : ErrorTable()) EXPECT_TRUE(IsKnownCode(e.code));
}

}  // namespace
}  // namespace kestrune
