// JSON without a tree: a Writer that appends straight to a std::string, a pull Reader over a
// string_view, and the record machinery on top of both. A record lists its fields once, in wire
// order, as `fields(v, r)` calling `v("key", r.Member, marks)`; the same list drives the writer,
// the reader and (where a family has one) the log form. A family of records (the task service's,
// the control server's, the object store's bucket bodies) brings a Style: the function that
// lists a record's fields, how keys are matched, how an empty list is written and its error texts.
//
// The Reader is strict: what is not JSON (RFC 8259, UTF-8 throughout) is an error, never a crash,
// and nesting deeper than its limit is refused. Decoding into records is bounded too: "[{},{}]"
// costs three bytes of text an item and a record hundreds of bytes, so a style caps the items of
// each list and the memory one document may become, a fixed amount or one proportional to the
// text (see DefaultStyle). Writer, Reader and the record functions are plain values over
// caller-owned text: one thread each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::jsoncodec {

// ---- writing

enum class Escape {
  // ", \ and control characters escaped (\b \f \n \r \t, else \u00xx), everything else as it is;
  // each maximal bad UTF-8 sequence becomes one U+FFFD.
  kPlain,
  // jsontext::AppendQuoted: also <, >, &, U+2028 and U+2029 escaped, each bad byte U+FFFD.
  kHtmlSafe,
};

class Writer {
 public:
  explicit Writer(std::string& out, Escape escape = Escape::kPlain) : out_(out), escape_(escape) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // An object member's key; its value follows.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) { value(v ? "true" : "false"); }
  void Null() { value("null"); }
  // A finite number, plain from 1e-6 to 1e21 and in exponent form outside; other values fail.
  Error Double(double v);
  // Text that is JSON already.
  void Raw(std::string_view json) { value(json); }
  // Bytes as a string of their standard Base64.
  void Bytes(std::string_view bytes);

  // Whether a text written so far in the kPlain form was not valid UTF-8 (and was written with
  // replacements).
  bool BadText() const { return bad_text_; }

 private:
  void comma() {
    if (need_comma_) out_ += ',';
  }
  void open(char c) {
    comma();
    out_ += c;
    need_comma_ = false;
  }
  void close(char c) {
    out_ += c;
    need_comma_ = true;
  }
  void value(std::string_view text) {
    comma();
    out_ += text;
    need_comma_ = true;
  }
  void quoted(std::string_view text);

  std::string& out_;
  const Escape escape_;
  bool need_comma_ = false;
  bool bad_text_ = false;
};

// ---- reading

enum class Kind { kNone, kNull, kBool, kNumber, kString, kArray, kObject };

// A number as the text has it.
struct Number {
  std::string_view text;
  bool integer = false;   // no fraction or exponent, and within 64 bits
  bool fraction = false;  // a fraction or an exponent (not an integer even when short)
  bool negative = false;
  uint64_t magnitude = 0;  // of an integer

  // The value in I when it is an integer within I's range.
  template <class I>
  bool To(I& out) const {
    if (!integer) return false;
    if (negative) {
      if constexpr (std::is_unsigned_v<I>) {
        if (magnitude != 0) return false;
        out = 0;
        return true;
      } else {
        if (magnitude > uint64_t(std::numeric_limits<I>::max()) + 1) return false;
        out = static_cast<I>(-static_cast<int64_t>(magnitude - 1) - 1);
        return true;
      }
    }
    if (magnitude > uint64_t(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(magnitude);
    return true;
  }
  double ToDouble() const;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 64;
  explicit Reader(std::string_view text, int max_depth = kMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // The kind of the next value (white space skipped first); kNone at the end of the text, on a
  // character no value begins with (an error) or after an error.
  Kind Peek();

  // An object: BeginObject, then NextKey until it gives false (the closing brace or an error),
  // reading or skipping exactly one value after each key. The key stays valid until the next call.
  bool BeginObject();
  bool NextKey(std::string_view& key);
  // An array: BeginArray, then NextItem until false, one value after each.
  bool BeginArray();
  bool NextItem();

  bool ReadString(std::string& out);
  // The bytes between the next string's quotes as the text has them (its value is at most that
  // long), or the rest of the text when it has no closing quote; 0 when no string is next. Only
  // finds the end: what is in between is checked when the string is read.
  size_t StringBytes();
  bool ReadBool(bool& out);
  bool ReadNull();
  bool ReadNumber(Number& out);
  // Skips one value of any kind, checking it all the same.
  bool Skip();
  // Skips one value and gives its text.
  bool Raw(std::string_view& span);
  // Skips the array next on the reader, checking it as Skip does, and gives its items (0 when no
  // array is next; up to the first fault). A copy of the reader counts a list before it is read
  // (a reader is a plain value: what it has read and charged is copied with it).
  size_t SkipCountingItems();
  // Whether only white space is left.
  bool AtEnd();

  // Counts bytes of records made from this reader's text against bound; false once the count is
  // over it. The record functions charge what they allocate, so the count covers one reader's
  // documents (one, on the reply paths).
  bool Charge(size_t bytes, size_t bound) {
    charged_ += bytes;
    if (charged_ > bound) return false;
    peak_ = std::max(peak_, charged_);
    return true;
  }
  // Gives back what was charged for memory since freed (a list's storage before it grew).
  void Refund(size_t bytes) { charged_ -= std::min(bytes, charged_); }
  // What is charged now, and the most that was at once within the bound (a refused charge is
  // never allocated).
  size_t Charged() const { return charged_; }
  size_t PeakCharged() const { return peak_; }
  // The whole text the reader reads, in bytes.
  size_t TextBytes() const { return text_.size(); }

  bool Failed() const { return static_cast<bool>(err_); }
  // The first error: "json: <what> at offset <n>".
  const Error& Err() const { return err_; }
  size_t Offset() const { return pos_; }

 private:
  void skipSpace();
  bool fail(std::string_view what);
  bool expect(char c);
  bool open(Kind k);
  bool literal(std::string_view word);
  bool hex4(uint32_t& out);
  bool scanString(std::string* out);
  bool scanNumber(Number& out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool first_ = false;  // no member or item read yet in the innermost open container
  std::string key_;     // the last key, when it had escapes
  std::vector<bool> skipping_;  // the containers open in Skip
  size_t charged_ = 0;
  size_t peak_ = 0;
  Error err_;
};

// "json: text after the value at offset <n>".
Error TrailingText(const Reader& r);

// ---- records

// Marks of a field, or-ed.
enum Mark : unsigned {
  kBytes = 1,      // bytes that travel as Base64 text; in a log form "***" unless empty
  kSecret = 2,     // "***" in a log form unless empty
  kLink = 4,       // a link whose query (a signature) is cut in a log form
  kOmitEmpty = 8,  // left out while empty, zero, false or absent
};

struct Where;

// The rules a Style gives, at their most common; a family's Style derives from this and says
// where it differs. It also brings Fields(v, record), the record's field list, and
// Fail(where, want, got, number, cause), its error for a value that does not fit (cause: why a
// byte field's text is not Base64), and may bring WriteCustom/ReadCustom for a type it codes itself.
struct DefaultStyle {
  static constexpr bool kFoldKeys = false;         // keys matched without regard to ASCII case
  static constexpr bool kEmptyListIsNull = false;  // an empty list or map written as null
  static constexpr bool kNullItemIsEmpty = true;   // a null item of a list read as an empty one
  static constexpr bool kNullTopIsEmpty = true;    // a null document leaves the record as it is
  static constexpr bool kNullListClears = false;   // a null list member empties the list
  // A null member sets its field to the field's zero value, and a record member (or one of a type
  // the style codes itself) is read into a fresh value, so that of two members of one key the
  // later wins whole, even when it is null (a record is read into a fresh value, so a lone null
  // member still leaves its field as it is).
  static constexpr bool kNullResets = false;
  static constexpr bool kBase64SkipsLineBreaks = false;
  static constexpr Escape kEscape = Escape::kPlain;

  // The most memory one document may become: list storage at its element type's size (at its
  // peak, while a growing list's items move), map entries, and texts longer than a string holds
  // in place. 4 MiB is several times the largest reply a caller expects (a listing page of a
  // thousand entries of some hundreds of bytes each), so a reply of empty records costs at most
  // its text and this.
  static constexpr size_t kMaxRecordBytes = size_t{4} << 20;
  // Where not 0, the bound is this many bytes for each byte of the text, when that is more than
  // kMaxRecordBytes: for documents whose records grow with the text, not with a page size.
  static constexpr size_t kRecordBytesPerTextByte = 0;
  // Each list is counted before it is read and its storage taken once, at its size: no growing
  // list holds its old storage beside the new, so what a list costs is its items alone (for
  // the price of reading its text twice).
  static constexpr bool kCountItemsFirst = false;
  // The most items of a list of Item; a style names the lists it knows the size of.
  template <class Item>
  static constexpr size_t MaxItems() {
    return std::numeric_limits<size_t>::max();
  }
  // The errors over those bounds: "json: more than <n> items in <path>" and "json: more than
  // <n> bytes of records at <path>".
  static Error TooMany(const Where& at, size_t items);
  static Error TooLarge(const Where& at, size_t bytes);
};

// What a decoder wanted where it failed.
enum class Want { kString, kBool, kInt32, kInt64, kDouble, kBytes, kList, kRecord, kMap };

// Where a value is: the chain from the top record to it. A member has a key; an item of a list
// has an index and its list as parent.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;
  size_t index = npos;
  static constexpr size_t npos = size_t(-1);

  bool Top() const { return parent == nullptr; }
  // "a.b[2].c": every key and index from the top.
  std::string Path() const;
};

// The text form of Kind for error texts: "string", "bool", "number" (an integer), "number with
// a fraction" (or an exponent), "number too long" (an integer beyond 64 bits), "array",
// "object", "null".
const char* KindName(Kind k, const Number* n = nullptr);

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct Probe {
  template <class T>
  void operator()(const char*, T&, unsigned = 0) {}
};

// Whether T is a record of the style S (has a field list).
template <class S, class T>
concept Record = requires(Probe& p, T& t) { S::Fields(p, t); };
// Whether the style writes and reads T itself.
template <class S, class T>
concept Custom = requires(Writer& w, const T& t) { S::WriteCustom(w, t); };

template <class S, class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<S, T> || Custom<S, T>) {
    return false;  // a record held by value is written all the same
  } else {
    return v.empty();
  }
}

// Writes one value. log: the log form.
template <class S, class T>
Error writeValue(Writer& w, const T& v, unsigned marks, bool log);

template <class S>
struct FieldWriter {
  Writer& w;
  bool log;
  Error err;

  template <class T>
  void operator()(const char* key, const T& v, unsigned marks = 0) {
    if (err) return;
    if ((marks & kOmitEmpty) != 0 && isEmpty<S>(v)) return;
    w.Key(key);
    err = writeValue<S>(w, v, marks, log);
  }
};

template <class S, class T>
Error writeRecord(Writer& w, const T& r, bool log) {
  w.BeginObject();
  FieldWriter<S> fw{w, log, {}};
  S::Fields(fw, const_cast<T&>(r));  // the writer only reads the fields
  w.EndObject();
  return fw.err;
}

void writeMasked(Writer& w, std::string_view v, unsigned marks);

template <class S, class T>
Error writeValue(Writer& w, const T& v, unsigned marks, bool log) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (log && (marks & (kBytes | kSecret | kLink)) != 0) {
      writeMasked(w, v, marks);
    } else if ((marks & kBytes) != 0) {
      w.Bytes(v);
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(v);
  } else if constexpr (Custom<S, T>) {
    return S::WriteCustom(w, v);
  } else if constexpr (Record<S, T>) {
    return writeRecord<S>(w, v, log);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return writeValue<S>(w, *v, marks, log);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && S::kEmptyListIsNull) {
      w.Null();
      return {};
    }
    w.BeginArray();
    for (const auto& item : v) {
      if (Error err = writeValue<S>(w, item, marks, log)) return err;
    }
    w.EndArray();
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "no JSON form");
    if (v.empty() && S::kEmptyListIsNull) {
      w.Null();
      return {};
    }
    w.BeginObject();
    for (const auto& [k, s] : v) {
      w.Key(k);
      w.String(s);
    }
    w.EndObject();
  }
  return {};
}

// The heap bytes of a text of n bytes: none while it fits in the string itself.
constexpr size_t heapBytes(size_t n) { return n < sizeof(std::string) / 2 ? 0 : n + 1; }

// The most memory the reader's document may become under the style S.
template <class S>
size_t recordBound(const Reader& r) {
  const size_t scaled = S::kRecordBytesPerTextByte * r.TextBytes();
  return std::max(S::kMaxRecordBytes, scaled);
}

// Charges the string next on the reader before it is read (at its length in the text, which
// its value does not pass), so that a long one is refused before it is copied, and makes room
// for it in out at that length, so that what it holds is what was charged; false once the
// document is over the style's bound.
template <class S>
bool chargeText(Reader& r, std::string& out) {
  const size_t raw = r.StringBytes();
  const size_t n = heapBytes(raw);
  if (n != 0 && !r.Charge(n, recordBound<S>(r))) return false;
  out.clear();
  out.reserve(raw);
  return true;
}

// Reads one value that is not null into v; a value of the wrong kind is the style's error. The
// value is taken off the reader in every case.
template <class S, class T>
Error readValue(Reader& r, const Where& at, T& v, unsigned marks);

// Bytes from Base64 text (read into a string of the text's length, then decoded into out); bad
// holds why the text is not Base64.
void readBytes(Reader& r, std::string& out, bool skip_line_breaks, Error& bad);

// Gives each field's key, or reads the field of a given index.
struct KeyLister {
  std::vector<std::string_view>* keys;
  template <class T>
  void operator()(const char* key, T&, unsigned = 0) {
    keys->push_back(key);
  }
};
template <class S>
struct FieldReader {
  Reader& r;
  const Where& at;
  size_t target;
  size_t i = 0;
  Error err;
  template <class T>
  void operator()(const char* key, T& v, unsigned marks = 0) {
    if (i++ != target) return;
    if (r.Peek() == Kind::kNull) {  // as if absent, but where a null list is an empty one
      if constexpr (S::kNullResets) {
        v = T{};
      } else if constexpr (IsVector<T>::value) {
        if (S::kNullListClears) v.clear();
      }
      r.Skip();
      return;
    }
    if constexpr (S::kNullResets && (Record<S, T> || Custom<S, T>)) v = T{};
    Where here{&at, key};
    err = readValue<S>(r, here, v, marks);
  }
};

template <class S, class T>
const std::vector<std::string_view>& keysOf() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    T probe{};
    KeyLister l{&k};
    S::Fields(l, probe);
    return k;
  }();
  return keys;
}

bool keyEqual(std::string_view a, std::string_view b, bool fold);

// The index of the field whose key is key, trying hint first (members mostly come in field
// order); keys.size() when none. With folding the last matching field of the list is taken.
size_t findKey(const std::vector<std::string_view>& keys, std::string_view key, size_t hint,
               bool fold);

// The field errors of one object, kept until its end: a later member of the same key replaces an
// earlier one, and of several failed fields the first in the field list is reported.
class FieldErrors {
 public:
  void Set(size_t field, Error err);
  Error First() const;

 private:
  std::vector<std::pair<size_t, Error>> errs_;
};

template <class S, class T>
Error readRecord(Reader& r, const Where& at, T& v) {
  const auto& keys = keysOf<S, T>();
  if (!r.BeginObject()) return {};
  FieldErrors errs;
  std::string_view key;
  size_t hint = 0;
  while (r.NextKey(key)) {
    size_t f = findKey(keys, key, hint, S::kFoldKeys);
    if (f == keys.size()) {
      r.Skip();
      continue;
    }
    hint = f + 1;
    FieldReader<S> fr{r, at, f, 0, {}};
    S::Fields(fr, v);
    errs.Set(f, std::move(fr.err));
  }
  return errs.First();
}

template <class S, class T>
Error readValue(Reader& r, const Where& at, T& v, unsigned marks) {
  const Kind k = r.Peek();
  auto mismatch = [&](Want want) -> Error {
    if (k == Kind::kNumber) {
      Number n;
      r.ReadNumber(n);
      return S::Fail(at, want, k, &n, nullptr);
    }
    Error err = S::Fail(at, want, k, nullptr, nullptr);
    r.Skip();
    return err;
  };
  auto tooLarge = [&]() -> Error {
    r.Skip();
    return S::TooLarge(at, recordBound<S>(r));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if ((marks & kBytes) != 0) {
      if (k != Kind::kString) return mismatch(Want::kBytes);
      // The Base64 text is held beside its bytes (no longer than it) while it is decoded.
      const size_t text = heapBytes(r.StringBytes());
      if (text != 0 && !r.Charge(2 * text, recordBound<S>(r))) return tooLarge();
      Error bad;
      readBytes(r, v, S::kBase64SkipsLineBreaks, bad);
      r.Refund(text);
      if (bad) return S::Fail(at, Want::kBytes, k, nullptr, &bad);
      return {};
    }
    if (k != Kind::kString) return mismatch(Want::kString);
    if (!chargeText<S>(r, v)) return tooLarge();
    r.ReadString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::kBool) return mismatch(Want::kBool);
    r.ReadBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    constexpr Want want = sizeof(T) <= 4 ? Want::kInt32 : Want::kInt64;
    if (k != Kind::kNumber) return mismatch(want);
    Number n;
    if (r.ReadNumber(n) && !n.To(v)) return S::Fail(at, want, k, &n, nullptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != Kind::kNumber) return mismatch(Want::kDouble);
    Number n;
    if (r.ReadNumber(n)) v = n.ToDouble();
  } else if constexpr (Custom<S, T>) {
    return S::ReadCustom(r, at, v);
  } else if constexpr (Record<S, T>) {
    if (k != Kind::kObject) return mismatch(Want::kRecord);
    return readRecord<S>(r, at, v);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    Error err = readValue<S>(r, at, inner, marks);
    if (!err) v = std::move(inner);
    return err;
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::kArray) return mismatch(Want::kList);
    using Item = typename T::value_type;
    constexpr size_t max_items = S::template MaxItems<Item>();
    const size_t bound = recordBound<S>(r);
    v.clear();
    Error over;
    if constexpr (S::kCountItemsFirst) {
      // Counted first, the list's storage is taken once at its size, and a list of more items
      // than the bound holds is refused before anything is made for it (the count has read it
      // all: the reader goes on from where the count ended).
      Reader probe = r;
      const size_t items = probe.SkipCountingItems();
      if (items > max_items) {
        over = S::TooMany(at, max_items);
      } else if (items > v.capacity()) {
        if (r.Charge(items * sizeof(Item), bound)) {
          v.reserve(items);
        } else {
          over = S::TooLarge(at, bound);
        }
      }
      if (over) {
        r = std::move(probe);
        return over;
      }
    }
    r.BeginArray();
    while (r.NextItem()) {
      if (v.size() >= max_items) {
        over = S::TooMany(at, max_items);
      } else if (v.size() == v.capacity()) {
        // The list grows here rather than in emplace_back, so that its storage is charged
        // before it is taken: the new storage beside the old while the items move, then the
        // new alone.
        const size_t grown = std::min(std::max<size_t>(4, 2 * v.capacity()), max_items);
        const size_t before = v.capacity() * sizeof(Item);
        if (r.Charge(grown * sizeof(Item), bound)) {
          v.reserve(grown);
          r.Refund(before);
        } else {
          over = S::TooLarge(at, bound);
        }
      }
      if (over) {
        // The rest is only checked, so that a syntax error still wins and nothing more is made.
        r.Skip();
        while (r.NextItem()) r.Skip();
        return over;
      }
      Where item{&at, {}, v.size()};
      auto& x = v.emplace_back();
      if (S::kNullItemIsEmpty && r.Peek() == Kind::kNull) {
        r.Skip();
        continue;
      }
      if (Error err = readValue<S>(r, item, x, marks)) {
        while (r.NextItem()) r.Skip();  // the rest is still read, so that a syntax error wins
        return err;
      }
    }
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "no JSON form");
    if (k != Kind::kObject) return mismatch(Want::kMap);
    v.clear();
    r.BeginObject();
    std::string_view key;
    Error first;
    while (r.NextKey(key)) {
      // An entry: its node (two strings and the tree's links) and its texts.
      if (!r.Charge(sizeof(typename T::value_type) + 4 * sizeof(void*) + heapBytes(key.size()),
                    recordBound<S>(r))) {
        r.Skip();
        while (r.NextKey(key)) r.Skip();
        return S::TooLarge(at, recordBound<S>(r));
      }
      std::string& s = v[std::string(key)];
      Kind vk = r.Peek();
      if (vk == Kind::kString) {
        if (!chargeText<S>(r, s)) {
          r.Skip();
          while (r.NextKey(key)) r.Skip();
          return S::TooLarge(at, recordBound<S>(r));
        }
        r.ReadString(s);
        continue;
      }
      if (vk != Kind::kNull && !first) first = S::Fail(at, Want::kString, vk, nullptr, nullptr);
      s.clear();
      r.Skip();
    }
    return first;
  }
  return {};
}

// The top of a document: another kind than an object fails, but for null where the style
// leaves the record as it is.
template <class S, class T>
Error readTop(Reader& r, T& v) {
  Where top;
  Kind k = r.Peek();
  Error err;
  if (k == Kind::kNull && S::kNullTopIsEmpty) {
    r.Skip();
  } else if (k != Kind::kObject && k != Kind::kNone) {
    Number n;
    if (k == Kind::kNumber) r.ReadNumber(n);
    err = S::Fail(top, Want::kRecord, k, k == Kind::kNumber ? &n : nullptr, nullptr);
    if (k != Kind::kNumber) r.Skip();
  } else {
    err = readRecord<S>(r, top, v);
  }
  // What is not JSON is reported before what does not fit the record.
  if (r.Failed()) return r.Err();
  return err;
}

}  // namespace internal

// The record as one compact JSON object appended to out; log: the log form (secrets and byte
// fields masked, links without their query). Fails only for a number that cannot be written.
template <class S, class T>
Error Encode(std::string& out, const T& record, bool log = false) {
  Writer w(out, S::kEscape);
  return internal::writeRecord<S>(w, record, log);
}
template <class S, class T>
Error Encode(Writer& w, const T& record, bool log = false) {
  return internal::writeRecord<S>(w, record, log);
}

// Reads one record from the reader's next value (the rest of the text is left).
template <class S, class T>
Error Decode(Reader& r, T& record) {
  return internal::readTop<S>(r, record);
}
// Reads the record from text that holds one JSON value and nothing after it but white space.
template <class S, class T>
Error Decode(std::string_view text, T& record, int max_depth = Reader::kMaxDepth) {
  Reader r(text, max_depth);
  Error err = internal::readTop<S>(r, record);
  // Text after the value makes it no JSON document, which is reported first.
  if (!r.Failed() && !r.AtEnd()) return TrailingText(r);
  return err;
}

}  // namespace tarnwell::jsoncodec
