// Reading JSON from outside: the nesting bound holds for every reader, whatever the rules, and a text
// far deeper than it is refused without ever being built.
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using base::JsonProblem;
using base::JsonRules;

// Each '[' opens one more array, so nested(2) is "[[]]" at depth 2 and nested(MAX_JSON_DEPTH) sits
// exactly at the bound.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One text and the problem each reader is expected to report for it.
struct Case {
  const char* name;
  std::string text;
  std::optional<JsonProblem> strict;   // with the default rules; none: read
  std::optional<JsonProblem> lenient;  // as the library reads on its own, within the bound
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadJson : public ::testing::TestWithParam<Case> {};

TEST_P(ReadJson, RefusesWhatTheRulesRefuse) {
  const Case& c = GetParam();
  const auto strict = base::read_json(c.text);
  // A read that succeeds becomes nullopt, so one comparison checks both that the text was read and
  // which problem was given.
  EXPECT_EQ(strict ? std::nullopt : std::optional(strict.error()), c.strict);
  const auto lenient = base::read_json<nlohmann::ordered_json>(c.text, base::LENIENT_JSON);
  EXPECT_EQ(lenient ? std::nullopt : std::optional(lenient.error()), c.lenient);
}

// The object case is one level past the bound because its braces add a level around the arrays.
// The million unclosed brackets give too_deep, not invalid, so depth is refused before the missing
// end is ever reached. A duplicate key and a byte order mark are refused only by the default
// rules.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadJson,
    ::testing::Values(Case{"at_the_bound", nested(base::MAX_JSON_DEPTH), std::nullopt, std::nullopt},
                      Case{"one_past_the_bound", nested(base::MAX_JSON_DEPTH + 1), JsonProblem::too_deep,
                           JsonProblem::too_deep},
                      Case{"objects_past_the_bound", "{\"a\":" + nested(base::MAX_JSON_DEPTH) + "}",
                           JsonProblem::too_deep, JsonProblem::too_deep},
                      Case{"far_past_the_bound", nested(1'000'000), JsonProblem::too_deep,
                           JsonProblem::too_deep},
                      Case{"far_past_the_bound_and_unclosed", std::string(1'000'000, '['),
                           JsonProblem::too_deep, JsonProblem::too_deep},
                      Case{"duplicate_key", R"({"a":1,"a":2})", JsonProblem::duplicate_key, std::nullopt},
                      Case{"byte_order_mark", "\xEF\xBB\xBF{}", JsonProblem::invalid, std::nullopt},
                      Case{"trailing_garbage", "{} x", JsonProblem::invalid, JsonProblem::invalid},
                      Case{"not_json", "{\"a\":", JsonProblem::invalid, JsonProblem::invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// A max_depth above MAX_JSON_DEPTH still stops at MAX_JSON_DEPTH, while a smaller one lowers the
// bound: three levels fail against a limit of two.
TEST(ReadJson, NoRulesGoPastTheBound) {
  const auto deep = base::read_json(nested(base::MAX_JSON_DEPTH + 1), JsonRules{.max_depth = SIZE_MAX});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), JsonProblem::too_deep);
  const auto shallow = base::read_json(nested(3), JsonRules{.max_depth = 2});
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error(), JsonProblem::too_deep);
}

TEST(ReadJson, LenientReadingKeepsTheLastValueOfAKeyAndTheOrderOfKeys) {
  const auto value = base::read_json<nlohmann::ordered_json>(R"({"b":1,"a":2,"b":3})", base::LENIENT_JSON);
  ASSERT_TRUE(value);
  // The repeated "b" keeps its first place but takes its last value, 3.
  EXPECT_EQ(value->dump(), R"({"b":3,"a":2})");
}

}  // namespace
