/*
 * Parses the views document, a JSON object whose "views" member maps each view name to its file,
 * key, order, separator, columns and optional filter, into ViewDefinitions. Rule violations throw
 * DefinitionError, and nlohmann's own errors for missing members or wrong types are thrown too;
 * ParseViewDefinitions catches both and returns the message. Passes applies a view's filter to one
 * field value.
 */
#include "viewrt/view_definitions.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "qlnio.h"

namespace qln::viewrt {

namespace {

using Json = nlohmann::json;

struct DefinitionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int32_t CompareOfOperator(const std::string& op, const std::string& where) {
  static const std::map<std::string, int32_t> kOperators{
      {"=", RMK_RESTRICT_EQUAL},           {"!=", RMK_RESTRICT_NOT_EQUAL},   {"<=", RMK_RESTRICT_LESS_OR_EQUAL},
      {"<", RMK_RESTRICT_LESS},            {">=", RMK_RESTRICT_GREATER_OR_EQUAL}, {">", RMK_RESTRICT_GREATER}};
  const auto found = kOperators.find(op);
  if (found == kOperators.end()) throw DefinitionError(where + ": unknown operator \"" + op + "\"");
  return found->second;
}

ViewDefinition ParseView(const std::string& name, const Json& object, const std::string& directory) {
  if (!object.is_object()) throw DefinitionError(name + " must be an object");
  ViewDefinition view;
  const std::string file = object.at("file").get<std::string>();
  // A relative file name is joined to the definitions' directory: for example, "a.dat" under
  // "/data" becomes "/data/a.dat". An empty or absolute name, or an empty directory, leaves the
  // name unchanged.
  view.file = file.empty() || file[0] == '/' || directory.empty() ? file : directory + "/" + file;
  view.key = object.value("key", 1);
  if (view.key < 1) throw DefinitionError(name + ": key counts from 1");
  view.descending = object.value("descending", false);
  const std::string separator = object.value("separator", std::string("|"));
  if (separator.size() != 1) throw DefinitionError(name + ": the separator is one character");
  view.separator = separator[0];
  for (const Json& column : object.at("columns")) {
    ColumnDefinition definition{column.at("name").get<std::string>(), column.at("field").get<int32_t>()};
    if (definition.field < 1) throw DefinitionError(name + ": fields count from 1");
    view.columns.push_back(definition);
  }
  if (view.columns.empty()) throw DefinitionError(name + ": no columns");
  if (object.contains("filter")) {
    const Json& filter = object.at("filter");
    const std::string column = filter.at("column").get<std::string>();
    view.hasFilter = true;
    view.filter.column = -1;
    // The loop does not stop at the first match, so if two columns share a name, the filter uses
    // the later one.
    for (size_t i = 0; i < view.columns.size(); ++i) {
      if (view.columns[i].name == column) view.filter.column = static_cast<int32_t>(i);
    }
    if (view.filter.column < 0) throw DefinitionError(name + ": the filter names no column of the view");
    view.filter.compare = CompareOfOperator(filter.at("op").get<std::string>(), name);
    view.filter.value = filter.at("value").get<std::string>();
  }
  return view;
}

}  // namespace

std::string ParseViewDefinitions(const std::string& text, const std::string& directory, ViewDefinitions* views) {
  try {
    const Json document = Json::parse(text);
    // Views are stored one by one, so a throw partway through leaves earlier views in `*views`
    // while the error is returned.
    for (const auto& item : document.at("views").items()) {
      (*views)[item.key()] = ParseView(item.key(), item.value(), directory);
    }
    return "";
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

bool Passes(const std::string& field, int32_t compare, const std::string& value) {
  // This is a byte-wise string comparison, not a numeric one: "10" sorts before "9".
  const int order = field.compare(value);
  switch (compare) {
    case RMK_RESTRICT_EQUAL: return order == 0;
    case RMK_RESTRICT_NOT_EQUAL: return order != 0;
    case RMK_RESTRICT_LESS_OR_EQUAL: return order <= 0;
    case RMK_RESTRICT_LESS: return order < 0;
    case RMK_RESTRICT_GREATER_OR_EQUAL: return order >= 0;
    case RMK_RESTRICT_GREATER: return order > 0;
    // A compare code outside the six operators lets every field pass.
    default: return true;
  }
}

}  // namespace qln::viewrt
