// Block tags and conditions inside real requests: which branches are
// written, what the conditions compare, and which lookups and events happen.
#include "filter/HUtils.h"

#include "tests/filter/FilterKit.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvo {
namespace {

class TagLanguageTest : public test::FilterTestBase {
protected:
  THttpTextFilterComponent Filter{nullptr};
  /// Bare words the handler answers true for, and every word it was asked.
  std::set<std::string> TrueWords{"LOGGED"};
  std::vector<std::string> Asked;

  void AnswerWords() {
    Filter.OnHttpLogicalEntry = [this](std::string Word, bool &Value) {
      EXPECT_FALSE(Value);
      Asked.push_back(Word);
      Value = TrueWords.count(Word) > 0;
    };
  }

  std::string Run(std::string_view Template, const std::string &Query = "cor=Azul&n=15&x=cor&a=1&b=0&c=0") {
    return BodyOf([&] { Filter.FilterText(Template); }, Query);
  }

  bool Condition(std::string_view Text, const std::string &Query = "cor=Azul&n=15&x=cor&a=1&b=0&c=0") {
    bool Result = false;
    BodyOf([&] { Result = Filter.EvaluateCondition(Text); }, Query);
    return Result;
  }
};

TEST_F(TagLanguageTest, ConditionsCompareAsNumbersOrTexts) {
  AnswerWords();
  struct Case {
    const char *Condition;
    bool Value;
  } Cases[] = {
      // Text comparison when both sides are quoted or empty: = ignores case.
      {"FORMVAR(cor) = \"azul\"", true},
      {"FORMVAR(cor) <> \"AZUL\"", false},
      {"FORMVAR(cor) > \"B\"", false},
      {"\"abc\" < \"abd\"", true},
      {"\"ab\" < \"abc\"", true},
      {"\"\xE9\" > \"z\"", true},
      {"\"b\" >= \"b\"", true},
      {"\"a\" <= \"B\"", false},
      // An unquoted side makes it numeric.
      {"(FORMVAR(n) > 9)", true},
      {"FORMVAR(n) > \"9\"", false},
      {"FORMVAR(n) >= 15.0", true},
      {"FORMVAR(n) < 1e2", true},
      {"VAL(\"10\") > 9", true},
      {"VAL(FORMVAR(n)) = 15", true},
      {"VAL(\"10\") > \"9\"", true},
      {"12abc = 12", true},
      {"abc = 0", true},
      // An absent field is the empty string, and 0 as a number.
      {"FORMVAR(zz) = \"\"", true},
      {"FORMVAR(zz) = 0", true},
      {"FORMVAR(zz) = 1", false},
      // Functions nest; a quoted name selects the same field.
      {"FORMVAR(FORMVAR(x)) = \"Azul\"", true},
      {"FORMVAR(\"cor\") = \"Azul\"", true},
      {"FORMVAR(Cor) = \"Azul\"", true},
      {"SERVERVAR(HTTP_USER_AGENT) = \"Nokia7110/1.0 (04.94)\"", true},
      {"SERVERVAR(user-agent) = \"Nokia7110/1.0 (04.94)\"", true},
      {"SERVERVAR(NOPE) = \"\"", true},
      {"MISSING(n) = 1", false},
      // Logical operators share one precedence and group to the right.
      {"True", true},
      {"tRUE", true},
      {"( True )", true},
      {"False", false},
      {"NOT True", false},
      {"NOT NOT True", true},
      {"NOT (FORMVAR(zz) = 1)", true},
      {"(FORMVAR(a) = 1) OR (FORMVAR(b) = 2) AND (FORMVAR(c) = 3)", true},
      {"(FORMVAR(a) = 2) OR (FORMVAR(a) = 1) AND (FORMVAR(c) = 0)", true},
      {"(FORMVAR(a) = 2) OR (FORMVAR(a) = 1) AND (FORMVAR(c) = 3)", false},
      {"True XOR True", false},
      {"True XOR False XOR False", true},
      {"False AND x OR True", false},
      {"(A) OR (LOGGED)", true},
      {"(A)OR (LOGGED)", true},
      {"((A)) OR LOGGED", true},
      {"(A OR B) OR LOGGED", true},
      // The comparison met first takes the rest as its right part, which
      // reads as the number 1 here whatever b holds.
      {"FORMVAR(a) = 1 AND FORMVAR(b) = 7", true},
      // Malformed conditions are simply false.
      {"(LOGGED", false},
      {"\"LOGGED\"", false},
      {"FORMVAR(cor)", false},
      {"", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Condition(C.Condition), C.Value) << C.Condition;
}

TEST_F(TagLanguageTest, BareWordsGoToTheHandlerAndOnlyWhenNeeded) {
  struct Case {
    const char *Condition;
    bool Value;
    std::vector<std::string> Asked;
  } Cases[] = {
      {"LOGGED", true, {"LOGGED"}},
      {"guest", false, {"guest"}},
      {"( LOGGED )", true, {"LOGGED"}},
      {"True OR LOGGED", true, {}},
      {"False AND LOGGED", false, {}},
      {"A OR B OR LOGGED", true, {"A", "B", "LOGGED"}},
      {"LOGGED AND A", false, {"LOGGED", "A"}},
      {"LOGGED XOR A", true, {"LOGGED", "A"}},
      {"LOGGED XOR LOGGED", false, {"LOGGED", "LOGGED"}},
      {"NOT A", true, {"A"}},
      {"LOGGED = \"LOGGED\"", true, {}},
  };
  AnswerWords();
  for (const Case &C : Cases) {
    Asked.clear();
    EXPECT_EQ(Condition(C.Condition), C.Value) << C.Condition;
    EXPECT_EQ(Asked, C.Asked) << C.Condition;
  }
  Filter.OnHttpLogicalEntry = nullptr;
  EXPECT_FALSE(Condition("LOGGED"));
  EXPECT_TRUE(Condition("NOT LOGGED"));
  EXPECT_TRUE(Condition("True"));
}

TEST_F(TagLanguageTest, BlockTagsWriteTheFirstTrueBranchOnly) {
  AnswerWords();
  struct Case {
    std::string Template;
    std::string Expected;
  } Cases[] = {
      {"%IF True%a%ENDIF%b", "ab"},
      {"%if true%a%endif%b", "ab"},
      {"%IF(True)%a%ENDIF%", "a"},
      {"%IF NOT True%a%ENDIF%b", "b"},
      {"%IF FORMVAR(cor) = \"azul\"%yes%ELSE%no%ENDIF%", "yes"},
      {"%IF FORMVAR(cor) > \"B\"%yes%ELSE%no%ENDIF%", "no"},
      {"%IF False%1%ELSEIF True%2%ELSEIF True%3%ELSE%4%ENDIF%", "2"},
      {"%IF False%1%ELSEIF(False)%2%ELSE%3%ENDIF%", "3"},
      {"%IF True%1%ELSE%2%ELSE%3%ENDIF%", "1"},
      {"%IF False%1%ELSE%2%ELSE%3%ENDIF%", "2"},
      {"%IF False%1%ELSEWHERE%2%ENDIF%", "2"},
      {"%IF False%1%ELSEIF%2%ENDIF%", "2"},
      {"x%IF LOGGED%[%IF False%a%ELSE%b%ENDIF%]%ENDIF%y", "x[b]y"},
      {"%IF False%%IF True%a%ELSE%b%ENDIF%c%ELSE%d%ENDIF%e", "de"},
      {"#IF True#hash#ENDIF#", "hash"},
      // A stray ENDIF, ELSE or ELSEIF at the top level changes nothing.
      {"a%ENDIF%b", "ab"},
      {"a%ELSE%b%ELSE%c", "abc"},
      {"a%ELSEIF False%b", "ab"},
      // A block left open runs to the end of the template.
      {"a%IF False%b", "a"},
      {"a%IF True%b", "ab"},
      // ENDIF stands alone; ELSE takes no blank; IF needs one or a parenthesis.
      {"%ENDIFX%", ""},
      {"%ELSE x%", "%ELSE x%"},
      {"%IFX y%", "%IFX y%"},
      {"%IF%", ""},
      // Value tags are resolved in enabled parts only.
      {"%IF False%%cor%%ELSE%%n%%ENDIF%", "15"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Run(C.Template), C.Expected) << C.Template;
}

TEST_F(TagLanguageTest, SkippedBlocksLookUpNothingAndRaiseNothing) {
  AnswerWords();
  std::vector<std::string> Entries;
  Filter.OnHttpEntry = [&](std::string Name, bool &) { Entries.push_back(Name); };
  const char *Template = "%IF False%%IF LOGGED%%v1%%ELSEIF LOGGED%%ELSE%%v2%%ENDIF%%v3%"
                         "%ELSEIF guest%%v4%%ELSE%%v5%%ENDIF%"
                         "%IF True%%v6%%ELSEIF LOGGED%%v7%%ELSE%%v8%%ENDIF%";
  EXPECT_EQ(Run(Template), "");
  EXPECT_EQ(Asked, (std::vector<std::string>{"guest"}));
  EXPECT_EQ(Entries, (std::vector<std::string>{"v5", "v6"}));
}

TEST_F(TagLanguageTest, FifteenLevelsNestAndDeeperBlocksAreSkippedWhole) {
  auto Nest = [](int Levels, const std::string &Inside) {
    std::string T;
    for (int I = 1; I <= Levels; ++I)
      T += "%IF True%" + std::to_string(I % 10);
    T += Inside;
    for (int I = 0; I < Levels; ++I)
      T += "%ENDIF%";
    return T + "end";
  };
  EXPECT_EQ(Run(Nest(MaxIfDepth - 1, "%IF False%x%ELSE%y%ENDIF%")), "12345678901234yend");
  std::vector<std::string> Entries;
  Filter.OnHttpEntry = [&](std::string Name, bool &) { Entries.push_back(Name); };
  EXPECT_EQ(Run(Nest(MaxIfDepth + 2, "in%v%%ELSE%else")), "123456789012345end");
  EXPECT_TRUE(Entries.empty());
  EXPECT_EQ(Run(Nest(MaxIfDepth, "%IF True%a%IF True%b%ENDIF%c%ENDIF%d")), "123456789012345dend");
}

} // namespace
} // namespace tarvo
