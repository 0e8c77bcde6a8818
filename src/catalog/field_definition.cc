/*
 * Turns a column's field definition text into ColumnDef fields. NextDefinitionToken splits the
 * text into an upper-cased keyword, an optional operator and a value, with ReadValue handling
 * quoting. Match resolves the keyword by abbreviation against kKeywords in table order, and Apply
 * writes the fields that keyword sets. ParseFieldDefinition drives the token loop, keeps the
 * LENGTH value aside, and splits it into length and decimals only after every token is applied.
 * LeadingNumber, AdvancedOffset and CopyText clamp numbers and bound text so nothing overflows or
 * runs past a fixed buffer.
 */
#include "catalog/field_definition.h"

#include <cstring>
#include <limits>

namespace qln::catalog {

namespace {

// Only ASCII letters are raised, so the result does not depend on the locale and bytes above 127
// pass through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsOperator(char c) { return c == '<' || c == '=' || c == '>'; }

// Keeps at most capacity - 1 characters and drops the rest silently. A long keyword or value is
// therefore cut while the scan still consumes the whole token.
void Append(std::string* text, size_t capacity, char c) {
  if (text->size() + 1 < capacity) text->push_back(c);
}

// The value after an operator: blanks and commas end it (and are consumed) outside quotes, where
// letters are upper-cased; a quoted run is copied as written, "" standing for one quote.
size_t ReadValue(const std::string& text, size_t i, std::string* value) {
  // Outside quotes letters are upper-cased; inside quotes they are kept as written. Tracing
  // ="a""b": the opening quote sets quoted, 'a' is copied, the doubled quote adds one '"', 'b' is
  // copied and the last quote clears quoted, giving a"b.
  bool quoted = false;
  while (i < text.size() && text[i] != '\0') {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        Append(value, kValueCapacity, '"');
        i += 2;
        continue;
      }
      if (c == '"') {
        quoted = false;
      } else {
        Append(value, kValueCapacity, c);
      }
      ++i;
      continue;
    }
    // Only an unquoted blank or comma ends the value, and the position after it is returned so the
    // separator is consumed. A blank inside quotes is kept.
    if (c == ' ' || c == ',') return i + 1;
    if (c == '"') {
      quoted = true;
    } else {
      Append(value, kValueCapacity, Upper(c));
    }
    ++i;
  }
  // Reached at the end of the text or at an embedded NUL, so the returned position is where the
  // text ended.
  return i;
}

enum class Keyword {
  kNumeric, kString, kUnsignedBinary, kUni, kYear, kBnr, kLogical, kBinary, kI86, kFormat, kFixed,
  kNoStrip, kSubstring, kVariable, kPadded, kSigned, kDecimal, kDelimited, kSeparator, kHide, kNoShow,
  kMustBe, kClass, kKey, kLength, kRecTypeMark, kRecType, kField, kOffset, kSameAs, kNone
};

// In matching order: the first keyword a token matches is the one it means.
constexpr struct {
  const char* text;
  Keyword keyword;
} kKeywords[] = {
    {"NUMERIC", Keyword::kNumeric},     {"STRING", Keyword::kString},   {"UNSIGNEDBINARY", Keyword::kUnsignedBinary},
    {"UNI", Keyword::kUni},             {"VEL90*YEAR", Keyword::kYear}, {"BNR", Keyword::kBnr},
    {"LOGICAL", Keyword::kLogical},     {"BINARY", Keyword::kBinary},   {"I86", Keyword::kI86},
    {"FORMAT", Keyword::kFormat},       {"FIXED", Keyword::kFixed},     {"NOSTRIP", Keyword::kNoStrip},
    {"SUBSTRING", Keyword::kSubstring}, {"VARIABLE", Keyword::kVariable}, {"PADDED", Keyword::kPadded},
    {"SIGNED", Keyword::kSigned},       {"DECIMAL", Keyword::kDecimal}, {"DELIMITED", Keyword::kDelimited},
    {"SEPARATOR", Keyword::kSeparator}, {"HIDE", Keyword::kHide},       {"NOSHOW", Keyword::kNoShow},
    {"MUSTBE", Keyword::kMustBe},       {"CLASS", Keyword::kClass},     {"KEY", Keyword::kKey},
    {"LENGTH", Keyword::kLength},       {"*RECTYPE", Keyword::kRecTypeMark}, {"RECTYPE", Keyword::kRecType},
    {"FIELD", Keyword::kField},         {"OFFSET", Keyword::kOffset},   {"SAMEAS", Keyword::kSameAs},
};

// Scans the whole table and returns the first hit, so table order settles ambiguous abbreviations.
// kNone, also the result for an empty keyword, makes Apply do nothing.
Keyword Match(const std::string& token) {
  for (const auto& entry : kKeywords) {
    if (KeywordMatches(token, entry.text)) return entry.keyword;
  }
  return Keyword::kNone;
}

// CLASS=RIGHT[n] (5 to 8 characters): a right-justified class padded with character n (a blank when
// n is missing or not a number).
void ApplyClass(ColumnDef* column, const std::string& value) {
  // The class name is stored whatever it says; only the RIGHT form also sets the flag and pad
  // character.
  CopyText(column->className, sizeof column->className, value);
  // Five to eight characters allows "RIGHT" followed by up to three characters. For example,
  // "RIGHT48" sets padChar to 48, while "RIGHTX" gives a blank.
  if (value.size() < 5 || value.size() > 8) return;
  std::string head = value.substr(0, 5);
  // The head is upper-cased here because a quoted value keeps its letters as written.
  for (char& c : head) c = Upper(c);
  if (head != "RIGHT") return;
  column->flags |= RM_COLUMN_RIGHT_CLASS;
  const std::string rest = value.substr(5);
  const bool number = !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
  column->padChar = number ? LeadingNumber(rest) : ' ';
}

// LENGTH is only collected into lengthText, so when it appears more than once the last value wins
// and it is split once, after all tokens. The operator is stored only for MUSTBE; other keywords
// ignore it.
void Apply(ColumnDef* column, const DefinitionToken& token, std::string* lengthText) {
  const std::string& v = token.value;
  switch (Match(token.keyword)) {
    case Keyword::kNumeric: column->dataType = 'N'; break;
    case Keyword::kString: column->dataType = 'S'; break;
    case Keyword::kUnsignedBinary: column->dataType = 'U'; column->storage = 'F'; break;
    case Keyword::kUni: column->dataType = 'N'; column->storage = 'I'; break;
    case Keyword::kYear: column->dataType = 'R'; break;
    case Keyword::kBnr: column->dataType = 'B'; break;
    case Keyword::kLogical: column->dataType = 'L'; break;
    case Keyword::kBinary: column->storage = 'B'; break;
    case Keyword::kI86: column->storage = '8'; break;
    case Keyword::kFormat: CopyText(column->format, sizeof column->format, v); break;
    // The storages set here clear the separator, while VARIABLE, PADDED and DELIMITED leave it
    // unchanged. A later SEPARATOR token can still set it.
    case Keyword::kFixed: column->storage = 'F'; column->separator = 0; break;
    case Keyword::kNoStrip: column->storage = 'P'; column->separator = 0; break;
    case Keyword::kSubstring: column->storage = 'S'; column->separator = 0; break;
    case Keyword::kVariable: column->storage = 'D'; break;
    case Keyword::kPadded: column->storage = 'L'; break;
    case Keyword::kSigned: column->storage = 'G'; column->separator = 0; break;
    case Keyword::kDecimal: column->storage = 'C'; column->separator = 0; break;
    case Keyword::kDelimited: column->storage = 'Z'; break;
    case Keyword::kSeparator: column->separator = LeadingNumber(v); break;
    case Keyword::kHide: column->flags |= RM_COLUMN_HIDDEN; break;
    case Keyword::kNoShow: column->flags |= RM_COLUMN_NOT_SHOWN; break;
    case Keyword::kMustBe:
      CopyText(column->mustBe, sizeof column->mustBe, v);
      column->mustBeOp = token.op;
      break;
    case Keyword::kClass: ApplyClass(column, v); break;
    case Keyword::kKey: break;
    case Keyword::kLength: *lengthText = v; break;
    case Keyword::kRecTypeMark: column->flags |= RM_COLUMN_RECTYPE_MARK; break;
    case Keyword::kRecType:
      column->flags |= RM_COLUMN_RECTYPE;
      CopyText(column->recType, sizeof column->recType, v);
      break;
    // FIELD resets offset to 0, so order matters: "FIELD=4,OFFSET=2" gives offset 2, but
    // "OFFSET=2,FIELD=4" gives 0.
    case Keyword::kField: column->fieldNo = LeadingNumber(v); column->offset = 0; break;
    case Keyword::kOffset: column->offset = LeadingNumber(v); break;
    case Keyword::kSameAs: CopyText(column->sameAs, sizeof column->sameAs, v); break;
    case Keyword::kNone: break;
  }
}

}  // namespace

size_t NextDefinitionToken(const std::string& text, size_t position, DefinitionToken* token) {
  *token = DefinitionToken{};
  size_t i = position;
  while (i < text.size() && text[i] == ' ') ++i;
  // Returning text.size() + 1 is the only way to signal that no token is left. Callers loop while
  // the returned position is at most text.size().
  if (i >= text.size() || text[i] == '\0') return text.size() + 1;
  while (i < text.size() && text[i] != '\0' && text[i] != ' ') {
    const char c = text[i];
    // A comma ends a keyword that has no value; op stays ' '. A leading comma yields an empty
    // keyword that matches nothing.
    if (c == ',') return i + 1;
    if (IsOperator(c)) {
      token->op = c;
      return ReadValue(text, i + 1, &token->value);
    }
    Append(&token->keyword, kKeywordCapacity, Upper(c));
    ++i;
  }
  return i;
}

bool KeywordMatches(const std::string& token, const char* keyword) {
  if (token.size() < 3) return false;
  // A three-character token is compared in full and a longer one on its first four characters. So
  // "LEN" and "LENGTHS" both match LENGTH, but "KEYS" fails against KEY because its fourth
  // character meets KEY's terminating NUL.
  const size_t compared = token.size() < 4 ? token.size() : 4;
  return std::strncmp(token.c_str(), keyword, compared) == 0;
}

void ParseFieldDefinition(ColumnDef* column, const std::string& text) {
  column->dataType = 'S';
  column->storage = 'D';
  std::string lengthText;
  DefinitionToken token;
  // Traced on "NUMERIC,LEN=7.2" (15 characters): the first call returns 8 after the comma, the
  // second returns 15 after the value "7.2", and the third returns 16, which ends the loop.
  for (size_t at = NextDefinitionToken(text, 0, &token); at <= text.size();
       at = NextDefinitionToken(text, at, &token)) {
    Apply(column, token, &lengthText);
  }
  // "7.2" gives length 7 and decimals 2, "7" gives 7 and 0, and a definition without LENGTH leaves
  // lengthText empty, giving 0 and 0.
  const size_t dot = lengthText.find('.');
  column->length = LeadingNumber(lengthText.substr(0, dot));
  column->decimals = dot == std::string::npos ? 0 : LeadingNumber(lengthText.substr(dot + 1));
}

int32_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  // "-12x" gives -12, while "abc" and a lone "+" give 0. The magnitude is held at the largest
  // int32_t on every digit, so a long digit run cannot overflow.
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool IsSeparatorTerminated(int32_t storage) { return storage == 'D' || storage == 'L' || storage == 'Z'; }

int32_t AdvancedOffset(int32_t offset, int32_t length, int32_t count) {
  // Both factors are widened to 64 bits before multiplying, so the product of two 32-bit values
  // cannot wrap. The result is held to the range 0 to INT32_MAX. For example, offset 10, length 5
  // and count 3 give 25.
  const int64_t moved = static_cast<int64_t>(offset) + static_cast<int64_t>(length) * count;
  const int64_t most = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(moved > most ? most : (moved < 0 ? 0 : moved));
}

void CopyText(char* field, size_t capacity, const std::string& text) {
  // Requires capacity of at least 1. With capacity 4, "ABCDE" is stored as "ABC" and a NUL.
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(field, text.data(), n);
  // Every byte after the text is zeroed, not only the terminator, so the whole field is defined.
  std::memset(field + n, 0, capacity - n);
}

}  // namespace qln::catalog
