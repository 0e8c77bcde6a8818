// qlnio create: a new empty keyed or indexed file from a JSON design.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/design_json.h"
#include "create/keyed2_create.h"

namespace qln::tools {

// Prints the message on standard error after the "qlnio: " prefix and returns kExitError, so a
// caller can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "qlnio: " << message << "\n";
  return kExitError;
}

namespace {

// Parses the indexed design from the whole design text and then creates the file. A design mistake
// is reported with the design path in front, and a creation failure as the library gives it.
int CreateIndexed(const std::string& file, const std::string& designPath, const std::string& text) {
  IndexedFileDesign design;
  const std::string problem = ParseIndexedFileDesign(text, &design);
  if (!problem.empty()) return Fail(designPath + ": " + problem);
  const std::string failure = CreateIndexedFile(file, design);
  if (!failure.empty()) return Fail(failure);
  std::cout << "created " << file << ", an indexed file of " << design.recordLength << "-byte records\n";
  return kExitOk;
}

}  // namespace

int RunCreate(const std::string& file, const std::string& designPath) {
  std::ifstream in(designPath);
  if (!in) return Fail("cannot read the design " + designPath);
  std::stringstream text;
  text << in.rdbuf();
  // The design is read into memory once and its text parsed twice: first only for its kind, then
  // in full by the parser that kind selects.
  DesignKind kind = DesignKind::kKeyed;
  const std::string kindProblem = ParseDesignKind(text.str(), &kind);
  if (!kindProblem.empty()) return Fail(designPath + ": " + kindProblem);
  if (kind == DesignKind::kIndexed) return CreateIndexed(file, designPath, text.str());
  KeyedFileDesign design;
  const std::string problem = ParseKeyedFileDesign(text.str(), &design);
  if (!problem.empty()) return Fail(designPath + ": " + problem);
  // A design with "format": "keyed2" sets secondFormat and goes to the second format's creator;
  // any other keyed design goes to CreateKeyedFile.
  const std::string failure = design.secondFormat ? CreateKeyed2File(file, design) : CreateKeyedFile(file, design);
  if (!failure.empty()) return Fail(failure);
  std::cout << "created " << file << " with " << design.keys.size() << (design.keys.size() == 1 ? " key\n" : " keys\n");
  return kExitOk;
}

}  // namespace qln::tools
