// Field definitions: one table of texts and the column each one makes.
#include <gtest/gtest.h>

#include <string>

#include "catalog/field_definition.h"

namespace {

using qln::catalog::ParseFieldDefinition;

// The parts of a column a definition sets, as one comparable line.
std::string Described(const ColumnDef& c) {
  // The first two characters are the data type and storage bytes written as characters, so
  // "NUMERIC,LEN=7.2,FIELD=4" reads "ND len 7.2 f4@0 ..." and the empty text reads "SD ...", the
  // type and storage a definition with no keywords leaves.
  std::string text;
  text += static_cast<char>(c.dataType);
  text += static_cast<char>(c.storage);
  text += " len " + std::to_string(c.length) + "." + std::to_string(c.decimals);
  text += " f" + std::to_string(c.fieldNo) + "@" + std::to_string(c.offset);
  text += " flags " + std::to_string(c.flags) + " sep " + std::to_string(c.separator);
  text += " pad " + std::to_string(c.padChar);
  // The text fields are added only when non-empty, so most expected lines end at "pad" and a case
  // naming one of them shows only that one.
  if (c.format[0] != '\0') text += " format[" + std::string(c.format) + "]";
  if (c.className[0] != '\0') text += " class[" + std::string(c.className) + "]";
  // The operator byte follows "mustbe" directly with the value after it, so "MUSTBE>5" reads
  // "mustbe>5".
  if (c.mustBe[0] != '\0') text += " mustbe" + std::string(1, static_cast<char>(c.mustBeOp)) + c.mustBe;
  if (c.recType[0] != '\0') text += " rectype[" + std::string(c.recType) + "]";
  if (c.sameAs[0] != '\0') text += " sameas[" + std::string(c.sameAs) + "]";
  return text;
}

// The table pins how each definition text maps to a column, including the malformed texts at its
// end, which must parse without stopping and leave the fields they cannot read at zero.
TEST(FieldDefinition, EachTextMakesItsColumn) {
  const struct {
    const char* text;
    const char* column;
  } cases[] = {
      {"", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NUMERIC,LEN=7.2,FIELD=4", "ND len 7.2 f4@0 flags 0 sep 0 pad 0"},
      {"STRING,LEN=10,FIELD=3", "SD len 10.0 f3@0 flags 0 sep 0 pad 0"},
      // FIELD resets the offset; the last of two wins.
      {"FIELD=3,OFFSET=5,LEN=2,FIELD=4", "SD len 2.0 f4@0 flags 0 sep 0 pad 0"},
      {"FIELD=3 OFFSET=5", "SD len 0.0 f3@5 flags 0 sep 0 pad 0"},
      // Abbreviations: three letters at least, four compared; earlier keywords win.
      {"NUM", "ND len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NUMERICAL", "ND len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NUMB", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NU", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NOS", "SP len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"NOSH", "SD len 0.0 f0@0 flags 8 sep 0 pad 0"},
      {"UNI", "NI len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"UNSIGNEDBINARY", "UF len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"vel90*year,bnr", "BD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"VEL90*YEAR", "RD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"LOGICAL,BINARY", "LB len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"I86", "S8 len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"SEPARATOR=124,PADDED", "SL len 0.0 f0@0 flags 0 sep 124 pad 0"},
      {"SEPARATOR=124,SIGNED", "SG len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"SEP=9,DECIMAL", "SC len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"SEP=9,SUBSTRING", "SS len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"SEP=9,FIXED", "SF len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"DELIMITED,VARIABLE", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"DELIMITED", "SZ len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"HIDE,*RECTYPE,NOSHOW", "SD len 0.0 f0@0 flags 11 sep 0 pad 0"},
      {"RECTYPE=\"Ab\"", "SD len 0.0 f0@0 flags 4 sep 0 pad 0 rectype[Ab]"},
      {"KEY,SAMEAS=cust", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 sameas[CUST]"},
      {"FORMAT=abc", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 format[ABC]"},
      {"FORMAT=\"a,b c\"", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 format[a,b c]"},
      {"FORMAT=\"say \"\"hi\"\"\"", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 format[say \"hi\"]"},
      {"MUSTBE>5", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 mustbe>5"},
      {"CLASS=RIGHT", "SD len 0.0 f0@0 flags 16 sep 0 pad 32 class[RIGHT]"},
      {"CLASS=RIGHT48", "SD len 0.0 f0@0 flags 16 sep 0 pad 48 class[RIGHT48]"},
      {"CLASS=RIGHTX", "SD len 0.0 f0@0 flags 16 sep 0 pad 32 class[RIGHTX]"},
      {"CLASS=RIGHTJUSTIFY", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 class[RIGHTJUSTIFY]"},
      {"CLASS=DATE*VEL90", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 class[DATE*VEL90]"},
      // Malformed and odd texts: unknown keywords and stray separators change nothing, numbers read
      // their leading digits.
      {",,  , ", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
      {"BOGUS=1,LEN=x.y,FIELD=-2", "SD len 0.0 f-2@0 flags 0 sep 0 pad 0"},
      {"LEN=99999999999999", "SD len 2147483647.0 f0@0 flags 0 sep 0 pad 0"},
      {"FORMAT=\"unterminated", "SD len 0.0 f0@0 flags 0 sep 0 pad 0 format[unterminated]"},
      {"=5", "SD len 0.0 f0@0 flags 0 sep 0 pad 0"},
  };
  for (const auto& c : cases) {
    // Each case starts from a zero-filled column, so every value in the expected line other than
    // zero was set by ParseFieldDefinition.
    ColumnDef column{};
    ParseFieldDefinition(&column, c.text);
    // Streaming the source text names the failing case, since many cases expect the same line.
    EXPECT_EQ(Described(column), c.column) << c.text;
  }
}

// Each value is 500 bytes, far longer than any field holds, and an unknown 300-letter keyword
// follows, so the parse must cut values without writing past the fields.
TEST(FieldDefinition, LongValuesAreCutAtTheirFields) {
  ColumnDef column{};
  const std::string longValue(500, 'q');
  ParseFieldDefinition(&column, "FORMAT=" + longValue + ",CLASS=" + longValue + ",MUSTBE=" + longValue +
                                    ",RECTYPE=" + longValue + "," + std::string(300, 'K') + "=1");
  // Unquoted values come back upper-cased, as "FORMAT=abc" gives "ABC" in the table, so 'q' is
  // stored as 'Q'. The format, mustBe and recType fields keep 63 bytes and className keeps 31.
  EXPECT_EQ(std::string(column.format), std::string(63, 'Q'));
  EXPECT_EQ(std::string(column.className), std::string(31, 'Q'));
  EXPECT_EQ(std::string(column.mustBe), std::string(63, 'Q'));
  EXPECT_EQ(std::string(column.recType), std::string(63, 'Q'));
}

}  // namespace
