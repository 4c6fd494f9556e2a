// The catalogue's declarations and the binding of a call's arguments to them.

#include "support/temp_dir.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::Json;

TEST(ToolCatalogue, BindsExactlyTheParametersItsDeclarationsList) {
  const testing_support::TempDir temp;
  const tool::ToolCatalogue catalogue = tool::make_tool_catalogue(temp.path() / "kb");
  // The catalogue built for a knowledge base holds exactly one declaration.
  ASSERT_EQ(catalogue.tools().size(), 1U);
  for (const Json& declaration : catalogue.tools()) {
    const std::string name = declaration["function"]["name"];
    SCOPED_TRACE(name);
    // declared_parameters must give the same names, in the same order, as the declaration's
    // required list.
    const std::vector<std::string> parameters = tool::declared_parameters(declaration);
    EXPECT_EQ(Json(parameters), declaration["function"]["parameters"]["required"]);
    const tool::ToolHandler& handler = catalogue.available_functions().at(name);

    // A call with every declared parameter binds.
    Json call = Json::object();
    for (const std::string& parameter : parameters) {
      call[parameter] = "x";
    }
    // One default TurnBudget is passed to every call below.
    tool::TurnBudget budget;
    // With every parameter set to "x", binding succeeds, so no exception escapes the handler.
    EXPECT_NO_THROW(handler(call, budget));
    // Without any one of them, or with one more, it does not.
    for (const std::string& parameter : parameters) {
      Json missing = call;
      missing.erase(parameter);
      try {
        handler(missing, budget);
        ADD_FAILURE() << "bound without " << parameter;
      } catch (const tool::BindingError& error) {
        // Only one parameter is removed at a time, so the message must name exactly the removed
        // one.
        EXPECT_EQ(std::string(error.what()), "missing argument '" + parameter + "'");
      }
    }
    Json extra = call;
    extra["colour"] = "red";
    // An undeclared member is refused as well, so a call must match the declaration exactly.
    EXPECT_THROW(handler(extra, budget), tool::BindingError);
  }
}

TEST(ToolCatalogue, TheNoteToolTakesItsArgumentsInDeclarationOrder) {
  EXPECT_EQ(tool::declared_parameters(tool::note_tool_declaration()),
            (std::vector<std::string>{"content", "filename", "folder", "tags"}));
}

TEST(BindArguments, ReturnsTheMembersInParameterOrderOrSaysWhyNot) {
  const std::vector<std::string> parameters{"b", "a"};
  const Json arguments = {{"a", 1}, {"b", 2}};
  // The results are dereferenced to the member values, ordered by the parameter list rather than
  // by the object: "b" comes first, giving 2.
  const auto bound = tool::bind_arguments(arguments, parameters);
  ASSERT_EQ(bound.size(), 2U);
  EXPECT_EQ(*bound[0], 2);
  EXPECT_EQ(*bound[1], 1);

  struct Case {
    const char* name;
    Json arguments;
    std::string error;
  };
  // Each way of not matching has its own BindingError message.
  const Case cases[] = {
      {"not an object", Json::array({1, 2}), "arguments are not an object"},
      {"a parameter missing", {{"b", 1}}, "missing argument 'a'"},
      {"an unknown member", {{"a", 1}, {"b", 2}, {"c", 3}}, "unexpected argument 'c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      tool::bind_arguments(c.arguments, parameters);
      ADD_FAILURE() << "bound";
    } catch (const tool::BindingError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

}  // namespace
