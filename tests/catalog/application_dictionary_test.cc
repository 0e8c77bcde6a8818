// The field definitions made from the application's field records: one case per rule of the text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "catalog/application_dictionary.h"

namespace {

using qln::catalog::ApplicationTable;

// A 125-byte field record: type, field, offset (from 1), length, decimals character, record type,
// security level.
std::string Field(char type, int field, int offset, int length, char decimals = ' ', const std::string& recordType = "",
                  char level = '1') {
  char numbers[16];
  // Three five-digit numbers, 15 characters: field 1, offset 1, length 5 gives "000010000100005".
  // The 16-byte buffer leaves room for the NUL.
  std::snprintf(numbers, sizeof numbers, "%05d%05d%05d", field, offset, length);
  // Byte layout: 96 spaces, the type at 96, the numbers at 97 to 111, decimals at 112, the record
  // type padded to 10 bytes at 113 to 122, the level at 123, then spaces up to 125.
  std::string record(96, ' ');
  record += type;
  record += numbers;
  record += decimals;
  std::string kind = recordType;
  kind.resize(10, ' ');
  record += kind;
  record += level;
  record.resize(125, ' ');
  return record;
}

// The company's format digits start at byte 212, so Company("32") is a 214-byte record, which the
// "too short" case expects to give no format.
std::string Company(const std::string& digits) { return std::string(212, ' ') + digits; }

TEST(ApplicationFieldDefinition, EachRuleOfTheText) {
  struct Case {
    const char* what;
    std::string record;
    int32_t nextField;
    std::string company;
    const char* expected;
  };
  const Case cases[] = {
      {"format from the company digits", Field('A', 1, 1, 5), 2, Company("320"), "STRING,FORMAT=XXX-XX,FIELD=1,LEN=5,VARIABLE"},
      {"format without a first digit", Field('A', 1, 1, 5), 2, Company(" 4x"), "STRING,FORMAT=-XXXX,FIELD=1,LEN=5,VARIABLE"},
      {"no digits: plain string", Field('A', 1, 1, 5), 2, Company("000"), "STRING,FIELD=1,LEN=5,VARIABLE"},
      {"company record too short", Field('A', 1, 1, 5), 2, Company("32"), "STRING,FIELD=1,LEN=5,VARIABLE"},
      {"date, offset from 1", Field('D', 2, 4, 6), 2, "", "STRING,CLASS=DATE*VEL90,FIELD=2,OFFSET=3,LEN=6,SUBSTRING"},
      {"numeric keeps no offset", Field('N', 3, 4, 7, '2'), -1, "", "NUMERIC,FIELD=3,LEN=10.2,VARIABLE"},
      {"decimals 0 are none", Field('N', 3, 1, 7, '0'), 4, "", "NUMERIC,FIELD=3,LEN=7,VARIABLE"},
      {"year", Field('R', 4, 1, 4), 3, "", "VEL90*YEAR,FIELD=4,LEN=4,SUBSTRING"},
      {"other types are strings", Field('Q', 5, 1, 9), -1, "", "STRING,FIELD=5,LEN=9,VARIABLE"},
      {"level above the table's", Field('X', 5, 1, 9, ' ', "", '6'), -1, "", "STRING,FIELD=5,LEN=9,VARIABLE,NOSHOW"},
      {"level not a digit is 5", Field('X', 5, 1, 9, ' ', "", '*'), -1, "", "STRING,FIELD=5,LEN=9,VARIABLE"},
      {"record type quoted", Field('X', 5, 1, 9, ' ', "A\"B C"), -1, "", "STRING,FIELD=5,LEN=9,VARIABLE,RECTYPE=\"A\"\"B C\""},
      {"the record-type marker", Field('X', 7, 3, 2), -1, "", "STRING,FIELD=7,OFFSET=2,LEN=2,VARIABLE,*RECTYPE"},
  };
  for (const Case& c : cases) {
    // A field record at field 7, offset 3 (counted from 1) and length 2, as in the marker case,
    // becomes the *RECTYPE column and sets variantLength to 0; every other case leaves it at 2. A
    // level above '5' adds NOSHOW, and '*' counts as 5.
    ApplicationTable table{7, 3, 2, '5'};
    EXPECT_EQ(qln::catalog::FieldDefinition(c.record, c.nextField, c.company, &table), c.expected) << c.what;
    EXPECT_EQ(table.variantLength, std::string(c.what) == "the record-type marker" ? 0 : 2) << c.what;
  }
  ApplicationTable unmatched{7, 0, 2, '5'};
  // With offset 0 no record matched, so VariantDefinition builds the hidden marker column from the
  // table alone.
  EXPECT_EQ(qln::catalog::VariantDefinition(unmatched), "STRING,LEN=2,FIELD=7,OFFSET=0,*RECTYPE,HIDE");
}

}  // namespace
