// The Logger shape both variants share: a table of named filters with Debug, Trace, Info, Warn
// and Error taking a first argument of any kind and further arguments of any kind. What a call
// turns into (message rule, source text, the error of Warn/Error) is the variant's, given by V.
// A logger is filled by set-up and then only read: any thread may log through it at any time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  ::tarnwell::LoggedError Warn(First first, const A&... args) const {
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    return V::Report(*this, WARNING, first, ArgList{list, sizeof...(A)});
  }
  template <class... A>
  ::tarnwell::LoggedError Error(First first, const A&... args) const {
    strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
    return V::Report(*this, ERROR, first, ArgList{list, sizeof...(A)});
  }
};

// A process-wide logger that is never destroyed: writer threads, and other files' static
// destructors, may still log while the process ends, and other files' static initialisers may log
// before this one's file has been initialised. Its storage is constant-initialised (an empty
// logger that accepts nothing); fill, when given, fills it once, at the first use. It forwards
// the Logger operations, so `Global.Info(...)` reads as for any logger.
template <class V>
class ProcessLogger {
 public:
  using Logger = BasicLogger<V>;

  constexpr explicit ProcessLogger(void (*fill)(Logger&) = nullptr) : logger_(), fill_(fill) {}
  ~ProcessLogger() {}  // NOLINT: the logger is left alive on purpose
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  // Logging through a const reference is as safe as through any logger, so get() is const; the
  // object itself is never const (it is filled by set-up).
  Logger& get() const {
    if (fill_ != nullptr) std::call_once(once_, [this] { fill_(logger_); });
    return logger_;
  }
  operator Logger&() const { return get(); }  // NOLINT: passes as the logger it holds
  // Replaces the whole logger (set-up only: not safe while others log).
  ProcessLogger& operator=(Logger&& l) {
    get() = std::move(l);
    return *this;
  }

  template <class... A>
  void Debug(First first, const A&... args) const {
    get().Debug(first, args...);
  }
  template <class... A>
  void Trace(First first, const A&... args) const {
    get().Trace(first, args...);
  }
  template <class... A>
  void Info(First first, const A&... args) const {
    get().Info(first, args...);
  }
  template <class... A>
  ::tarnwell::LoggedError Warn(First first, const A&... args) const {
    return get().Warn(first, args...);
  }
  template <class... A>
  ::tarnwell::LoggedError Error(First first, const A&... args) const {
    return get().Error(first, args...);
  }

  void Set(std::string name, Filter filter) { get().Set(std::move(name), std::move(filter)); }
  const Filter* Get(std::string_view name) const { return get().Get(name); }
  size_t Len() const { return get().Len(); }
  std::vector<std::string> Names() const { return get().Names(); }
  void Sync() const { get().Sync(); }
  bool Accepts(LevelType level) const { return get().Accepts(level); }

 private:
  union {
    mutable Logger logger_;
  };
  void (*const fill_)(Logger&);
  mutable std::once_flag once_;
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
