// The printf-style formatter of every log line and error text, with Go's verbs and markers:
//   %v %+v %#v %s %q %d %x %X %o %b %c %t %f %F %e %E %g %G %p %w %%, flags "-+# 0", width, precision.
// A missing argument prints "%!d(MISSING)", an unused one "%!(EXTRA int=3)", a verb that does not
// fit its argument "%!d(string=x)". A type prints itself through `std::string String() const`;
// %+v prefers `std::string Fields() const` when the type has one (records that list their fields,
// secrets left out). Durations print as "1.5s", vectors as "[a b]", maps as "map[k:v]".
// Stateless and thread-safe; arguments are referenced only for the duration of the call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error_value.h"

namespace tarnwell {
std::string FormatDuration(std::chrono::nanoseconds d);
}

namespace tarnwell::strfmt {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  bool sharp = false;
  bool minus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

struct Arg {
  enum class Kind : uint8_t { kNone, kInt, kUint, kFloat, kBool, kStr, kError, kObject, kPtr };
  using ObjectFn = void (*)(std::string& out, const void* value, const FormatSpec& fs);

  Kind kind = Kind::kNone;
  const char* type = "";
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  const void* p = nullptr;
  ObjectFn fn = nullptr;
};

template <class T>
Arg MakeArg(const T& v);

namespace internal {

// Formats into out; appends the errors of "%w" verbs to wrapped when it is not null.
void FormatTo(std::string& out, std::string_view format, const Arg* args, size_t n,
              std::vector<Error>* wrapped);
std::string Format(std::string_view format, const Arg* args, size_t n,
                   std::vector<Error>* wrapped);
// Formats one argument under a fs (used for the elements of containers).
void FormatArg(std::string& out, const Arg& arg, const FormatSpec& fs);
void Pad(std::string& out, std::string_view text, const FormatSpec& fs);
void Quote(std::string& out, std::string_view text, bool ascii_only);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFields = requires(const T& t) {
  { t.Fields() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Prints a finished text for an object under its verb: v/s as is, q quoted, others as a marker.
void ObjectText(std::string& out, std::string_view text, const FormatSpec& fs);

template <class T>
void FormatObject(std::string& out, const void* p, const FormatSpec& fs) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasFields<T>) {
    if (fs.plus && fs.verb == 'v') return ObjectText(out, v.Fields(), fs);
  }
  ObjectText(out, std::string(v.String()), fs);
}

// A duration as "1.5s"; %d, %o and %b print its nanoseconds.
void FormatDurationNanos(std::string& out, int64_t ns, const FormatSpec& fs);

template <class T>
void FormatDurationObject(std::string& out, const void* p, const FormatSpec& fs) {
  const T& v = *static_cast<const T*>(p);
  FormatDurationNanos(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), fs);
}

template <class T>
void FormatVector(std::string& out, const void* p, const FormatSpec& fs) {
  const T& v = *static_cast<const T*>(p);
  std::string body = "[";
  FormatSpec inner = fs;
  inner.width = -1;
  bool first = true;
  for (const auto& e : v) {
    if (!first) body += fs.sharp ? ", " : " ";
    first = false;
    FormatArg(body, MakeArg(e), inner);
  }
  body += "]";
  FormatSpec outer = fs;
  outer.prec = -1;
  Pad(out, body, outer);
}

template <class T>
void FormatMap(std::string& out, const void* p, const FormatSpec& fs) {
  const T& v = *static_cast<const T*>(p);
  std::string body = "map[";
  FormatSpec inner = fs;
  inner.width = -1;
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) body += " ";
    first = false;
    FormatArg(body, MakeArg(k), inner);
    body += ":";
    FormatArg(body, MakeArg(val), inner);
  }
  body += "]";
  FormatSpec outer = fs;
  outer.prec = -1;
  Pad(out, body, outer);
}

template <class P>
void FormatPointee(std::string& out, const void* p, const FormatSpec& fs) {
  const P& ptr = *static_cast<const P*>(p);
  if (!ptr) return ObjectText(out, "<nil>", fs);
  FormatArg(out, MakeArg(*ptr), fs);
}

}  // namespace internal

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Kind::kError;
    a.type = "error";
    a.p = &v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.type = "bool";
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.type = "int";
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.type = sizeof(D) == 8 ? "int64" : (sizeof(D) == 1 ? "int8" : "int");
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.type = sizeof(D) == 8 ? "uint64" : (sizeof(D) == 1 ? "uint8" : "uint");
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.type = sizeof(D) == 4 ? "float32" : "float64";
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> &&
                       !std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kStr;
    a.type = "string";
    if constexpr (std::is_pointer_v<D>) {
      a.s = v ? std::string_view(v) : std::string_view("<nil>");
    } else {
      a.s = std::string_view(v);
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kPtr;
    a.type = "nil";
    a.p = nullptr;
  } else if constexpr (internal::IsDuration<D>::value) {
    a.kind = Arg::Kind::kObject;
    a.type = "time.Duration";
    a.p = &v;
    a.fn = &internal::FormatDurationObject<D>;
  } else if constexpr (internal::HasString<D>) {
    a.kind = Arg::Kind::kObject;
    a.type = "object";
    a.p = &v;
    a.fn = &internal::FormatObject<D>;
  } else if constexpr (internal::IsVector<D>::value) {
    a.kind = Arg::Kind::kObject;
    a.type = "slice";
    a.p = &v;
    a.fn = &internal::FormatVector<D>;
  } else if constexpr (internal::IsMap<D>::value) {
    a.kind = Arg::Kind::kObject;
    a.type = "map";
    a.p = &v;
    a.fn = &internal::FormatMap<D>;
  } else if constexpr (internal::IsSharedPtr<D>::value || internal::IsOptional<D>::value) {
    a.kind = Arg::Kind::kObject;
    a.type = "pointer";
    a.p = &v;
    a.fn = &internal::FormatPointee<D>;
  } else if constexpr (std::is_pointer_v<D>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (internal::HasString<Pointee> || std::is_same_v<Pointee, Error>) {
      a.kind = Arg::Kind::kObject;
      a.type = "pointer";
      a.p = &v;
      a.fn = &internal::FormatPointee<D>;
    } else {
      a.kind = Arg::Kind::kPtr;
      a.type = "pointer";
      a.p = static_cast<const void*>(v);
    }
  } else {
    static_assert(sizeof(D) == 0, "strfmt: give this type a String() member to format it");
  }
  return a;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  Arg list[] = {MakeArg(args)..., Arg()};
  return internal::Format(format, list, sizeof...(A), nullptr);
}

template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  Arg list[] = {MakeArg(args)..., Arg()};
  internal::FormatTo(out, format, list, sizeof...(A), nullptr);
}

// Go's strconv.Quote: double quotes with backslash escapes; invalid UTF-8 as \x escapes.
std::string Quote(std::string_view text);

}  // namespace tarnwell::strfmt
