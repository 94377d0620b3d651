// The condition language of IF and ELSEIF tags, without a request: splitting,
// parenthesis balance, numbers and bare words.
#include "filter/HUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tarvo {
namespace {

using Op = TConditionOperator;

TEST(SplitCondition, FirstOperatorInReadingOrderDecides) {
  struct Case {
    const char *Condition;
    const char *Left;
    const char *Right;
    Op Operator;
  } Cases[] = {
      // Outer parentheses go only when what they hold is balanced.
      {"(A) OR (B)", "(A)", "(B)", Op::coOr},
      {"(A)OR (B)", "(A)", "(B)", Op::coOr},
      {"((A)) OR B", "((A))", "B", Op::coOr},
      {"  ((A OR B))  ", "A", "B", Op::coOr},
      {"(A) OR (B)", "(A)", "(B)", Op::coOr},
      {"(A OR B) OR C", "(A OR B)", "C", Op::coOr},
      {"(A) AND (B)", "(A)", "(B)", Op::coAnd},
      {"a or b", "a", "b", Op::coOr},
      {"a And(b)", "a", "(b)", Op::coAnd},
      {"a XOR b OR c", "a", "b OR c", Op::coXor},
      {"a OR b AND c", "a", "b AND c", Op::coOr},
      // NOT drops what stood before it and applies to all after it.
      {"NOT True", "True", "True", Op::coXor},
      {"not(x)", "True", "(x)", Op::coXor},
      {"junk NOT x OR y", "True", "x OR y", Op::coXor},
      // A comparison met first takes the rest as its right part.
      {"a=1 AND b=2", "a", "1 AND b=2", Op::coEqual},
      {"FORMVAR(n) > 9", "FORMVAR(n)", "9", Op::coGreater},
      {"x<>y", "x", "y", Op::coNotEqual},
      {"x<=y", "x", "y", Op::coLessEqual},
      {"x<y", "x", "y", Op::coLess},
      {"x>=y", "x", "y", Op::coGreaterEqual},
      {"x >y", "x", "y", Op::coGreater},
      {"x=", "x", "", Op::coEqual},
      // Nothing is an operator inside quotes or parentheses.
      {"\"a OR b=c\" = x", "\"a OR b=c\"", "x", Op::coEqual},
      {"f(a=b) OR c", "f(a=b)", "c", Op::coOr},
      {"\"(\" OR x", "\"(\"", "x", Op::coOr},
      // Keywords need a blank or a closing parenthesis before them.
      {"COLOR x", "COLOR x", "", Op::coNone},
      {"OR x", "OR x", "", Op::coNone},
      {"( OR x)", " OR x", "", Op::coNone},
      {"LOGGED", "LOGGED", "", Op::coNone},
      {"(A) (B)", "(A) (B)", "", Op::coNone},
      {"(a))", "(a))", "", Op::coNone},
      {"", "", "", Op::coNone},
      {"()", "", "", Op::coNone},
  };
  for (const Case &C : Cases) {
    const TConditionSplit S = SplitCondition(C.Condition);
    EXPECT_EQ(S.Operator, C.Operator) << C.Condition;
    EXPECT_EQ(S.Left, C.Left) << C.Condition;
    EXPECT_EQ(S.Right, C.Right) << C.Condition;
  }
}

TEST(SplitCondition, ParenthesesBalancedCountsOutsideQuotesOnly) {
  struct Case {
    const char *Text;
    bool Balanced;
  } Cases[] = {
      {"", true},          {"a", true},     {"(a)(b)", true}, {"\")\"", true}, {"(\")\")", true},
      {"a) OR (b", false}, {"((a)", false}, {")(", false},    {"\"", true},    {"(\"", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(ParenthesesBalanced(C.Text), C.Balanced) << C.Text;
}

TEST(SplitCondition, UnquoteDropsTheEndsOfQuotedTextOnly) {
  EXPECT_EQ(Unquote("\"abc\""), "abc");
  EXPECT_EQ(Unquote("\"ab"), "a");
  EXPECT_EQ(Unquote("\"\""), "");
  EXPECT_EQ(Unquote("\""), "\"");
  EXPECT_EQ(Unquote("abc\""), "abc\"");
  EXPECT_EQ(Unquote(""), "");
}

TEST(ReadNumber, ReadsTheLongestNumberAtTheStart) {
  struct Case {
    const char *Text;
    double Value;
  } Cases[] = {
      {"15", 15}, {"-2.5", -2.5}, {"+7", 7},     {"1e3", 1000},      {"2.5E-1", 0.25}, {".5", 0.5},
      {"5.", 5},  {"12abc", 12},  {"1e", 1},     {"1e+", 1},         {"3.1.4", 3.1},   {"", 0},
      {"-", 0},   {".", 0},       {"abc", 0},    {" 1", 0},          {"0x10", 0},      {"inf", 0},
      {"1,5", 1}, {"007", 7},     {"1e-999", 0}, {"0.0001e-400", 0},
  };
  for (const Case &C : Cases)
    EXPECT_DOUBLE_EQ(ReadNumber(C.Text), C.Value) << C.Text;
  EXPECT_TRUE(std::isinf(ReadNumber("1e999")));
  EXPECT_TRUE(std::isinf(ReadNumber("0.5e400")));
  EXPECT_LT(ReadNumber("-1e999"), 0);
}

} // namespace
} // namespace tarvo
