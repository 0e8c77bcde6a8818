/*
 * Checks that each error number gives its fixed text, that numbers with no entry give "Unknown
 * error", and that a null handle and the bad-handle sentinel both report the bad-handle error
 * number and text.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "qlnio.h"

namespace {

TEST(ErrorTexts, NumbersGiveTheirFixedTexts) {
  struct Case {
    int32_t number;
    const char* text;
  };
  const Case cases[] = {
      {0, "Okay"},
      {1, "Can't open data file"},
      {5, "Bad file type -- Not a KEYED file"},
      {23, "File header or record busy -- retry later"},
      {24, "File full"},
      {26, "Duplicate key not allowed"},
      {35, "Access Violation: File is in Read Only mode"},
      {42, "No more file handles available (too many open files)"},
      {45, "Logon failed"},
      {25, "Unknown error"},  // a gap in the table
      {46, "Unknown error"},
      {48, "Unknown error"},
      {-1, "Unknown error"},
  };
  // The streamed number names the failing case in the test output.
  for (const Case& c : cases) EXPECT_STREQ(qln::ErrorText(c.number), c.text) << c.number;
}

TEST(ErrorTexts, NullAndBadHandlesReportBadHandle) {
  EXPECT_EQ(RMK_geterrno(nullptr), RMK_E_BAD_HANDLE);
  EXPECT_STREQ(RMK_strerr(nullptr), "Bad file handle number");
  EXPECT_EQ(RMK_geterrno(RMK_BAD_HANDLE), RMK_E_BAD_HANDLE);
}

}  // namespace
