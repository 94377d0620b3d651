// Template filter components and their tag language.
//
// A template is literal text with tags in it: an opener (% or #), a tag text
// and the same character again. Value tags are replaced by what a handler,
// a server variable, a form field or a built-in word gives; block tags (IF,
// ELSEIF, ELSE, ENDIF) switch parts of the template on and off. Everything a
// run needs lives in the calling thread's run state, so one filter can run on
// many request threads at once and runs can nest on one thread.
#pragma once

#include "platform/Classes.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

/// The two characters that open and close a tag.
inline constexpr char TagOpeners[] = {'%', '#'};
/// The longest tag text looked at after an opener...
inline constexpr std::int32_t DefaultMaxTagLength = 64;
/// ...unless an opening parenthesis follows the opener within
/// DefaultMaxTagLength - 1 characters: then a tag text may be this long.
inline constexpr std::int32_t ExtendedTagLength = 1024;
/// What a lookup of an absent form field answers, told apart from any value
/// a real field could hold.
inline constexpr std::string_view NotAvailableMarker = "#1NOT_AVAILABLE#1";
/// A RANDOM_HIDDEN_INPUT tag becomes this prefix, the seconds since local
/// midnight and this suffix.
inline constexpr std::string_view HiddenInputPrefix = "<INPUT TYPE=\"HIDDEN\" NAME=\"RANDOM_HIDDEN_INPUT\" VALUE=\"";
inline constexpr std::string_view HiddenInputSuffix = "\">";

/// Slots of run state per thread: runs nested deeper than this on one thread
/// reuse the slot of an outer run.
inline constexpr std::int32_t FilterSlotCount = 8;
/// Deepest IF nesting that has its own block state. IF blocks opened deeper
/// than this are skipped whole, up to their matching ENDIF.
inline constexpr std::int32_t MaxIfDepth = 15;

/// The block state of one filter run.
struct TFilterRunState {
  /// Current IF nesting depth; 0 is the top level of the template.
  std::int32_t Depth = 0;
  /// Text at depth d is written while Enabled[d] is true.
  bool Enabled[MaxIfDepth + 1] = {};
  /// True while no branch of the IF chain at depth d has been chosen.
  bool Untaken[MaxIfDepth + 1] = {};
  /// IF blocks opened beyond MaxIfDepth and not closed yet; while above 0,
  /// nothing is written and no tag is resolved or evaluated.
  std::int32_t Overflow = 0;
};

/// The calling thread's current run slot, 0 to FilterSlotCount - 1.
std::int32_t CurrentFilterLevel();

/// Base of the components that work inside a request.
class THttpComponent : public TComponent {
public:
  explicit THttpComponent(TComponent *AOwner) : TComponent(AOwner) {}
  /// Does the component's work for the current request; nothing here.
  virtual void Execute() {}
};

/// Raised for each value tag in an enabled part of a template. EntryName is
/// the tag text before its first opening parenthesis. Handled enters true;
/// a handler that leaves it true has written the tag's value itself (through
/// WriteOutput), one that sets it false lets the built-in lookup run.
using THttpEntryEvent = std::function<void(std::string EntryName, bool &Handled)>;
/// Raised for a bare word in a condition. Value enters false; its value on
/// return is the word's truth value.
using THttpLogicalEntryEvent = std::function<void(std::string EntryName, bool &Value)>;

/// Operators a condition is split at.
enum class TConditionOperator {
  coNone,
  coOr,
  coAnd,
  coXor,
  coEqual,
  coNotEqual,
  coLess,
  coLessEqual,
  coGreater,
  coGreaterEqual
};

/// A condition split at its first operator in reading order.
struct TConditionSplit {
  std::string Left;
  std::string Right;
  TConditionOperator Operator = TConditionOperator::coNone;
};

/// Filters a template text into the current request's response.
class THttpTextFilterComponent : public THttpComponent {
public:
  explicit THttpTextFilterComponent(TComponent *AOwner) : THttpComponent(AOwner) {}

  THttpEntryEvent OnHttpEntry;
  THttpLogicalEntryEvent OnHttpLogicalEntry;
  /// Longest tag text the scanner looks at without a nearby parenthesis.
  std::int32_t MaxTagLength = DefaultMaxTagLength;
  /// Source of the current moment for RANDOM_HIDDEN_INPUT, TIME and DATE.
  std::function<TClock::time_point()> Clock = [] { return TClock::now(); };

  /// Writes Text to the current request's response through WriteOutput:
  /// literal text in runs between tags, while the current block is enabled;
  /// each tag replaced by its value or acted on as a block tag; text that
  /// only looks like a tag written as it stands. Uses (and first resets) the
  /// run state of the thread's current slot. Exceptions of handlers and of
  /// the output and lookup routines propagate; the run stops there.
  void FilterText(std::string_view Text);

  /// Truth value of a condition of an IF or ELSEIF tag. Never fails on its
  /// own: a malformed condition evaluates by the same rules, mostly to
  /// false. May raise OnHttpLogicalEntry and read form fields and server
  /// variables of the current request.
  bool EvaluateCondition(std::string_view Condition);

  /// Position of the closing delimiter of a tag whose text starts at Start
  /// (0-based, just after the opener), or npos when the characters there do
  /// not form a tag: a character a tag may not hold, the scan window used
  /// up, an empty tag text or unbalanced parentheses.
  std::size_t FindTagEnd(std::string_view Text, std::size_t Start, char Delimiter) const;

private:
  void DispatchTag(TFilterRunState &S, std::string_view Tag);
  void ResolveValueTag(std::string_view Tag);
  bool EvaluateTerm(std::string_view Term);
};

/// A filter holding its template as a list of lines.
class THttpMemoFilter : public THttpTextFilterComponent {
public:
  explicit THttpMemoFilter(TComponent *AOwner) : THttpTextFilterComponent(AOwner) {}

  /// The template lines; the filter owns them.
  TStringList &Text() { return FText; }
  const TStringList &Text() const { return FText; }
  /// Copies Value's lines into the owned list.
  void SetText(const TStringList &Value) { FText.Assign(Value); }

  /// Runs the template, every line followed by CR LF, through FilterText in
  /// the thread's next run slot, and returns to the caller's slot after it,
  /// also when the run ends with an exception. Must run on a thread that
  /// serves a request.
  void Execute() override;

private:
  TStringList FText;
};

/// Index of the first tag opener (% or #) at or after From, or npos.
std::size_t FindTagStart(std::string_view Text, std::size_t From);

/// The name a value tag is announced under: the text before its first
/// opening parenthesis with blanks trimmed, or the whole text.
std::string EntryNameOf(std::string_view Tag);

/// True when, counting outside double quotes, the parenthesis depth never
/// drops below zero and ends at zero. An empty text is balanced.
bool ParenthesesBalanced(std::string_view Text);

/// Text without its first and last character when it has more than one and
/// begins with a double quote; otherwise the text as it is.
std::string Unquote(std::string_view Text);

/// Splits a condition at its first operator met outside quotes and
/// parentheses, after removing balanced outer parentheses. NOT x arrives as
/// XOR with the left part "True". Without an operator, Left is the whole
/// stripped condition.
TConditionSplit SplitCondition(std::string_view Condition);

/// Value of a comparison operand: VAL(x) gives x's value unquoted, FORMVAR(x)
/// and SERVERVAR(x) the form field or server variable named by x as a quoted
/// string; anything else is returned as written.
std::string EvaluateOperand(std::string_view Operand);

/// Decimal number at the start of Text (sign, digits, fraction, exponent);
/// what could be read before the first offending character, 0 when nothing.
double ReadNumber(std::string_view Text);

} // namespace tarvo
