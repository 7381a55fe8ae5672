// The Logger shape both variants share: a table of named filters with Debug, Trace, Info, Warn
// and Error taking a first argument of any kind and further arguments of any kind. What a call
// turns into (message rule, source text, the error of Warn/Error) is the variant's, given by V.
// A logger is filled by set-up and then only read: any thread may log through it at any time.
#pragma once

#include <utility>

#include "base/error_value.h"
#include "base/strfmt.h"
#include "filterlog/core/call.h"
#include "filterlog/core/record.h"

namespace tarnwell::filterlog::core {

// V provides, as static functions (non-template, in the variant's .cc):
//   void Log(const FilterTable&, LevelType, const First&, ArgList, bool bytes_as_binary);
//   Error Report(const FilterTable&, LevelType, const First&, ArgList);
// Log is called only once some filter accepts the level; Report always (the message is its
// result).
template <class V>
class BasicLogger : public FilterTable {
 public:
  constexpr BasicLogger() = default;

  template <class... A>
  void Debug(First first, const A&... args) const {
    if (!Accepts(DEBUG)) return;
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    V::Log(*this, DEBUG, first, ArgList{list, sizeof...(A)}, false);
  }
  template <class... A>
  void Trace(First first, const A&... args) const {
    if (!Accepts(TRACE)) return;
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    V::Log(*this, TRACE, first, ArgList{list, sizeof...(A)}, false);
  }
  // A list of bytes as first argument makes a binary record (written to files as it is).
  template <class... A>
  void Info(First first, const A&... args) const {
    if (!Accepts(INFO)) return;
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    V::Log(*this, INFO, first, ArgList{list, sizeof...(A)}, true);
  }
  // Warn and Error also return the message as an error value (never a failure of logging).
  template <class... A>
  ::tarnwell::Error Warn(First first, const A&... args) const {
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    return V::Report(*this, WARNING, first, ArgList{list, sizeof...(A)});
  }
  template <class... A>
  ::tarnwell::Error Error(First first, const A&... args) const {
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    return V::Report(*this, ERROR, first, ArgList{list, sizeof...(A)});
  }
};

// The package-level Error of a variant, logging through its Global:
//   a function: called once, its result r logged as the format "%s" with r (never read as a
//   format) and returned; a text: logged by the variant's message rule and returned formatted
//   with all arguments; any other value: logged as a value first argument and returned as its
//   text and the arguments' texts, separated by single spaces.
template <class V>
::tarnwell::Error PackageError(const FilterTable& global, const First& first, ArgList args) {
  std::string text;
  switch (first.kind()) {
    case First::Kind::kFunc: {
      text = first.Call();
      if (global.Accepts(ERROR)) {
        strfmt::Arg list[] = {strfmt::MakeArg(text), strfmt::Arg()};
        V::Log(global, ERROR, First("%s", first.loc()), ArgList{list, 1}, false);
      }
      break;
    }
    case First::Kind::kText:
      if (global.Accepts(ERROR)) V::Log(global, ERROR, first, args, false);
      text = Format(first.text(), args);
      break;
    case First::Kind::kBytes:
    case First::Kind::kValue:
      if (global.Accepts(ERROR)) V::Log(global, ERROR, first, args, false);
      strfmt::internal::FormatArg(text, first.value(), strfmt::FormatSpec{});
      AppendSpaced(text, args);
      break;
  }
  return NewError(std::move(text));
}

}  // namespace tarnwell::filterlog::core
