/*
 * Turns the arguments of a log call into text and the call's source location into a short name and
 * line. LogByKind picks a record builder by the kind of the first argument, with ValueFormat
 * making a format out of a plain value. Scratch lends a message the thread's reusable buffer, or
 * one of its own when that is taken.
 */
#include "filterlog/core/call.h"

#include "base/errors.h"
#include "base/filepath.h"

namespace tarnwell::filterlog::core {

::tarnwell::Error NewError(std::string text) { return errors::New(std::move(text)); }

// Counts the '%' signs left over once "%%" pairs are taken out: "%d%%" has three signs and one
// pair, so 3 - 2 = 1. A lone '%' at the end counts too.
size_t CountDirectives(std::string_view format) {
  size_t percents = 0, pairs = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++percents;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++percents;
      ++pairs;
      // Steps over the second sign, so that "%%%d" is one pair and one directive, not two
      // overlapping pairs.
      ++i;
    }
  }
  return percents - 2 * pairs;
}

void LogByKind(const RecordBuilders& b, const FilterTable& t, LevelType level, const First& first,
               ArgList args, bool bytes_as_binary) {
  using Kind = First::Kind;
  switch (first.kind()) {
    case Kind::kText:
      return b.intLogf(t, level, first.text(), first.loc(), args);
    case Kind::kFunc:
      return b.intLogc(t, level, first);
    case Kind::kBytes:
      // The further arguments are dropped on this path; without the flag the bytes are logged like
      // a value, arguments included.
      if (bytes_as_binary) return b.intLogb(t, level, first.text(), first.loc());
      [[fallthrough]];
    case Kind::kValue:
      return b.intLogf(t, level, ValueFormat(first, args.n), first.loc(), args);
  }
}

std::string ValueFormat(const First& first, size_t further) {
  std::string out;
  strfmt::internal::FormatArg(out, first.value(), strfmt::FormatSpec{});
  // Adds one directive per further argument: a first value printed as 7 with two more gives "7 %v
  // %v".
  for (size_t i = 0; i < further; ++i) out += " %v";
  return out;
}

void AppendSpaced(std::string& out, ArgList args) {
  for (size_t i = 0; i < args.n; ++i) {
    out += ' ';
    strfmt::internal::FormatArg(out, args.args[i], strfmt::FormatSpec{});
  }
}

std::string Format(std::string_view format, ArgList args) {
  return strfmt::internal::Format(format, args.args, args.n, nullptr);
}

void FormatTo(std::string& out, std::string_view format, ArgList args) {
  strfmt::internal::FormatTo(out, format, args.args, args.n, nullptr);
}

namespace {
// Once the thread's buffer is destroyed (thread end), a message built from the destructor of
// another thread-local object uses a buffer of its own; the flag, being trivial, stays readable.
thread_local bool scratch_busy = false;
struct ScratchBuf {
  std::string s;
  ~ScratchBuf() { scratch_busy = true; }
};
thread_local ScratchBuf scratch_buf;
}  // namespace

// shared_ remembers whether this object took the thread's buffer. A Scratch made while another
// holds it finds the flag set and uses own_, so the outer message is not overwritten.
Scratch::Scratch() : s_(&own_), shared_(!scratch_busy) {
  if (shared_) {
    scratch_busy = true;
    s_ = &scratch_buf.s;
    s_->clear();
  }
}

Scratch::~Scratch() {
  // Only the holder may clear the flag; a nested Scratch doing so would free the buffer under the
  // outer one.
  if (shared_) {
    // Swapping with an empty string gives the memory back, which clear() need not do, so one huge
    // message does not stay allocated for the thread's life.
    if (scratch_buf.s.capacity() > 64 * 1024) std::string().swap(scratch_buf.s);
    scratch_busy = false;
  }
}

namespace {

bool StartsWordAt(std::string_view s, size_t i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  if (i > 0) {
    char c = s[i - 1];
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view FuncName(const std::source_location& loc) {
  return FuncNameOf(loc.function_name() ? loc.function_name() : "");
}

std::string_view FuncNameOf(std::string_view s) {
  // The name ends at the first '(' outside template brackets that is not part of an operator.
  size_t end = std::string_view::npos;
  int angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (StartsWordAt(s, i, "operator")) {
      i += 8;
      if (s.substr(i, 2) == "()") {
        // Now on the ')' of "operator()"; the loop's step moves past it, so the parameter list's
        // '(' can end the name.
        i += 1;
        continue;
      }
      while (i < s.size() && s[i] != '(') ++i;
      end = i;
      break;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      // "(anonymous namespace)" style prefixes are part of the name.
      if (s.substr(i, 20) == "(anonymous namespace") {
        i += 19;
        continue;
      }
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) end = s.size();
  // It begins after the last space outside template brackets (the return type ends there).
  size_t begin = 0;
  angle = 0;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping. Read backwards,
  // '>' opens a bracket and '<' closes it: in "void A<b c>::f" the space inside the brackets is
  // passed over.
  for (size_t i = end; i-- > 0;) {
    char c = s[i];
    if (c == '>') {
      ++angle;
    } else if (c == '<') {
      if (angle > 0) --angle;
    } else if (c == ' ' && angle == 0) {
      begin = i + 1;
      break;
    }
  }
  // The result points into s, whose characters must outlive it.
  return s.substr(begin, end - begin);
}

SourceText FuncLine(const std::source_location& loc) {
  std::string_view name = FuncName(loc);
  if (name.empty() && loc.line() == 0) return {};
  return {name, static_cast<int>(loc.line())};
}

SourceText FileLine(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() && loc.line() == 0) return {};
  return {filepath::Base(file), static_cast<int>(loc.line())};
}

}  // namespace tarnwell::filterlog::core
