// How a logging call reaches the non-template code: the first argument of any kind (format text,
// lazy message function, bytes, any other value) with the caller's position captured for free,
// and the further arguments as a type-erased list for strfmt.
// Both views borrow the caller's objects and live only for the duration of one call.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error_value.h"
#include "base/strfmt.h"
#include "filterlog/core/record.h"

namespace tarnwell::filterlog::core {

// The further arguments of one call.
struct ArgList {
  const strfmt::Arg* args = nullptr;
  size_t n = 0;

  ArgList First(size_t count) const { return {args, count < n ? count : n}; }
};

template <class T>
struct IsByteList : std::false_type {};
template <class A>
struct IsByteList<std::vector<uint8_t, A>> : std::true_type {};
template <class A>
struct IsByteList<std::vector<char, A>> : std::true_type {};
template <class A>
struct IsByteList<std::vector<std::byte, A>> : std::true_type {};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;
// A function taking nothing and returning text of any kind (std::string, std::string_view, ...).
template <class T>
concept LazyText = !TextLike<T> && requires(T & f) {
  requires std::constructible_from<std::string, decltype(f())>;
};

// The first argument of Debug/Trace/Info/Warn/Error. Converting from anything, it records what
// kind it is and where the call was written; nothing is formatted or called here.
class First {
 public:
  enum class Kind : uint8_t { kText, kFunc, kBytes, kValue };

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, First>)
      First(T&& v, std::source_location loc = std::source_location::current())  // NOLINT
      : loc_(loc) {
    using D = std::remove_cvref_t<T>;
    if constexpr (TextLike<D>) {
      kind_ = Kind::kText;
      if constexpr (std::is_pointer_v<D>) {
        text_ = v ? std::string_view(v) : std::string_view();
      } else {
        text_ = std::string_view(v);
      }
    } else if constexpr (LazyText<std::remove_reference_t<T>>) {
      kind_ = Kind::kFunc;
      obj_ = const_cast<void*>(static_cast<const void*>(&v));
      call_ = [](void* o) -> std::string {
        return std::string((*static_cast<std::remove_reference_t<T>*>(o))());
      };
    } else if constexpr (IsByteList<D>::value) {
      kind_ = Kind::kBytes;
      text_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
      value_ = strfmt::MakeArg(v);
    } else {
      kind_ = Kind::kValue;
      value_ = strfmt::MakeArg(v);
    }
  }

  Kind kind() const { return kind_; }
  // Format text (kText) or the raw bytes (kBytes).
  std::string_view text() const { return text_; }
  // Calls the lazy message function (kFunc).
  std::string Call() const { return call_(obj_); }
  // The value as strfmt sees it (kValue, and kBytes when bytes are not taken as a binary record).
  const strfmt::Arg& value() const { return value_; }
  const std::source_location& loc() const { return loc_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  void* obj_ = nullptr;
  std::string (*call_)(void*) = nullptr;
  strfmt::Arg value_;
  std::source_location loc_;
};

// A format text with the position of the call that passed it (for the public record builders).
struct FormatAt {
  template <class T>
  requires TextLike<std::remove_cvref_t<T>> FormatAt(
      const T& t, std::source_location l = std::source_location::current())  // NOLINT
      : loc(l) {
    if constexpr (std::is_pointer_v<T>) {
      text = t ? std::string_view(t) : std::string_view();
    } else {
      text = std::string_view(t);
    }
  }
  std::string_view text;
  std::source_location loc;
};

// errors::New, without pulling errors.h into every header that logs.
::tarnwell::Error NewError(std::string text);

// Number of directives: percent signs minus twice the "%%" pairs (counted from the left).
size_t CountDirectives(std::string_view format);

// The format of a non-text first value: its default text form and " %v" per further argument.
std::string ValueFormat(const First& first, size_t further);

// A variant's three record builders, named as each variant names them.
struct RecordBuilders {
  // From a format and its arguments.
  void (*intLogf)(const FilterTable& t, LevelType level, std::string_view format,
                  const std::source_location& loc, ArgList args);
  // A binary record.
  void (*intLogb)(const FilterTable& t, LevelType level, std::string_view bytes,
                  const std::source_location& loc);
  // A lazily computed message.
  void (*intLogc)(const FilterTable& t, LevelType level, const First& first);
};

// Hands a logging call to the builder its first argument asks for; bytes are a binary record
// only when bytes_as_binary, and otherwise print as a value.
void LogByKind(const RecordBuilders& b, const FilterTable& t, LevelType level, const First& first,
               ArgList args, bool bytes_as_binary);

// The default text forms of the arguments, each preceded by one space.
void AppendSpaced(std::string& out, ArgList args);

// Formats with the given arguments (all of them).
std::string Format(std::string_view format, ArgList args);
void FormatTo(std::string& out, std::string_view format, ArgList args);

// A per-thread text buffer for building messages without an allocation per call; a nested use
// in the same thread (a String() that logs) gets a buffer of its own.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& str() { return *s_; }

 private:
  std::string own_;
  std::string* s_;
  bool shared_;
};

// "qualified::Function:line" and "file.cc:line" of a caller; empty when it is unknown.
SourceText FuncLine(const std::source_location& loc);
SourceText FileLine(const std::source_location& loc);
// The qualified name of the calling function, without return type and parameters.
std::string_view FuncName(const std::source_location& loc);
std::string_view FuncNameOf(std::string_view pretty_function);

}  // namespace tarnwell::filterlog::core
