// Making and inspecting errors: New, Errorf (with "%w" wrapping), Is, As and Unwrap.
// All functions are pure and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"
#include "base/strfmt.h"

namespace tarnwell::errors {

// A plain error with a fixed text; each call makes a distinct value, so sentinels are made once.
Error New(std::string text);

// An error whose text is the formatted message and whose causes are the "%w" arguments.
Error Wrapped(std::string text, std::vector<Error> causes);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  strfmt::Arg list[] = {strfmt::MakeArg(args)..., strfmt::Arg()};
  std::vector<Error> causes;
  std::string text = strfmt::internal::Format(format, list, sizeof...(A), &causes);
  return Wrapped(std::move(text), std::move(causes));
}

// The first cause an error wraps, or the empty error.
Error Unwrap(const Error& err);

// Whether err is target or wraps it at any depth (identity of values).
bool Is(const Error& err, const Error& target);

// Walks err and everything it wraps, depth first, until visit returns true.
bool Walk(const Error& err, const std::function<bool(const Error&)>& visit);

// The first error of type T in err's chain, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  std::shared_ptr<const T> found;
  Walk(err, [&](const Error& e) {
    found = std::dynamic_pointer_cast<const T>(e.ptr());
    return found != nullptr;
  });
  return found;
}

}  // namespace tarnwell::errors
