/*
 * Turns values into JSON text and pulls them back out without building a tree. The writing half
 * appends to the caller's string and tracks in one flag whether the next item needs a comma. The
 * reading half moves one offset over the caller's text: Peek classifies the next value by its
 * first character, and the read, skip and container calls then consume it. The first failure is
 * stored and moves the offset to the end of the text, so loops built on NextKey and NextItem stop
 * and later calls fail without replacing the error. The last part supports the record templates:
 * paths and kind names for error texts, masking for the log form, key lookup and per-field errors.
 */
#include "base/json_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tarnwell::jsoncodec {
namespace {

// Tells which bytes of a JSON string stand for themselves, so that scanString can copy them in
// runs. Bytes from 0x80 up are left out because they need the UTF-8 check.
bool plainSafe(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// ---- Writer

void Writer::Key(std::string_view key) {
  comma();
  quoted(key);
  out_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next member.
  need_comma_ = false;
}

void Writer::String(std::string_view text) {
  comma();
  quoted(text);
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters. to_chars adds no terminating
  // zero, so the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void Writer::Bytes(std::string_view bytes) {
  comma();
  out_ += '"';
  // The Base64 alphabet holds no character that JSON escapes, so the text goes straight between
  // the quotes without passing through quoted.
  base64::AppendEncoded(out_, bytes);
  out_ += '"';
  need_comma_ = true;
}

Error Writer::Double(double d) {
  // JSON has no form for NaN or the infinities. The check comes before anything is appended, but a
  // key written just before stays in the output.
  if (!std::isfinite(d)) {
    return errors::Errorf("json: unsupported value: %s",
                          std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise come out in exponent form. 1e20
  // is written as a 1 and twenty zeros, 1e21 as 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  size_t n = text.size();
  // A one-digit exponent is kept short: 1.5e-7, not 1.5e-07.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    // For 1.5e-07, n is 7 and the zero sits at index 5. Positive exponents need no such step, as
    // they start at 21.
    text.erase(n - 2, 1);
  }
  value(text);
  return {};
}

void Writer::quoted(std::string_view s) {
  if (escape_ == Escape::kHtmlSafe) {
    jsontext::AppendQuoted(out_, s);
  } else if (!jsontext::AppendQuotedPlain(out_, s)) {
    // The flag is never cleared, so one bad text marks the whole output of this writer. The
    // HTML-safe form does not set it.
    bad_text_ = true;
  }
}

// ---- Reader

double Number::ToDouble() const {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

void Reader::skipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::fail(std::string_view what) {
  // Only the first error is kept, and its offset is taken before the next line moves pos_. Callers
  // may therefore call fail again after a failure without losing the cause.
  if (!err_) err_ = errors::Errorf("json: %s at offset %d", what, pos_);
  pos_ = text_.size();
  return false;
}

bool Reader::expect(char c) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  if (pos_ >= text_.size()) return fail("unexpected end of the text");
  return fail(std::string("want '") + c + "'");
}

// Looks at one character and consumes only white space, so "txyz" still counts as a boolean until
// literal checks the word. It records no error itself: a caller that gets kNone has to call fail.
Kind Reader::Peek() {
  if (err_) return Kind::kNone;
  skipSpace();
  if (pos_ >= text_.size()) return Kind::kNone;
  switch (text_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    case '-': return Kind::kNumber;
    default: return text_[pos_] >= '0' && text_[pos_] <= '9' ? Kind::kNumber : Kind::kNone;
  }
}

bool Reader::open(Kind k) {
  if (Peek() != k) return fail(k == Kind::kObject ? "want an object" : "want an array");
  // The matching decrement is in NextKey or NextItem, when they meet the closing bracket. With a
  // limit of 64 the 64th nested container opens and the 65th fails.
  if (++depth_ > max_depth_) return fail("nesting too deep");
  ++pos_;
  first_ = true;
  return true;
}

bool Reader::BeginObject() { return open(Kind::kObject); }
bool Reader::BeginArray() { return open(Kind::kArray); }

// Scans the key once to check it and find its end, and decodes it in a second pass only if it has
// a backslash. The key is a view into the text or into key_, which a later escaped key overwrites,
// even one in a nested object.
bool Reader::NextKey(std::string_view& key) {
  if (err_) return false;
  skipSpace();
  if (pos_ >= text_.size()) return fail("unexpected end of the text");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    // The container just closed was itself a value of the one around it, so the next thing there
    // must be a comma or a closing bracket.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') return fail("want ',' or '}'");
    ++pos_;
    // After a comma only a key may follow, so the closing brace in {"a":1,} fails the next check.
    skipSpace();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail("want a key");
  size_t start = pos_;
  bool escaped = false;
  if (!scanString(nullptr)) return false;
  // A key without escapes is the text itself; only an escaped one is decoded.
  for (size_t i = start + 1; i + 1 < pos_; ++i) {
    if (text_[i] == '\\') {
      escaped = true;
      break;
    }
  }
  if (escaped) {
    size_t end = pos_;
    // Goes back to the opening quote and scans again, this time into key_. The first pass has
    // accepted the same bytes, so the result needs no check.
    pos_ = start;
    key_.clear();
    scanString(&key_);
    pos_ = end;
    key = key_;
  } else {
    // Cuts off both quotes: for "id" starting at 0, pos_ is 4 and the view is two bytes from
    // offset 1.
    key = text_.substr(start + 1, pos_ - start - 2);
  }
  first_ = false;
  return expect(':');
}

bool Reader::NextItem() {
  if (err_) return false;
  skipSpace();
  if (pos_ >= text_.size()) return fail("unexpected end of the text");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  // The first item has no comma before it. Whether a value really follows is left to the call that
  // reads it, which is also where [1,] fails.
  if (first_) {
    first_ = false;
    return true;
  }
  if (text_[pos_] != ',') return fail("want ',' or ']'");
  ++pos_;
  return true;
}

bool Reader::hex4(uint32_t& out) {
  if (pos_ + 4 > text_.size()) return fail("short \\u escape");
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_++];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail("bad \\u escape");
    }
    out = (out << 4) | v;
  }
  return true;
}

// Expects pos_ on the opening quote and leaves it just past the closing one. With a null out it
// makes the same checks but stores nothing; on failure out may hold the part decoded so far.
bool Reader::scanString(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    size_t run = pos_;
    while (run < text_.size() && plainSafe(static_cast<unsigned char>(text_[run]))) ++run;
    if (out != nullptr) out->append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return fail("unterminated string");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      utf8::Decoded d = utf8::Decode(text_, pos_);
      if (d.rune == utf8::kInvalid) return fail("invalid UTF-8 in a string");
      if (out != nullptr) out->append(text_.data() + pos_, d.size);
      // The whole sequence is stepped over at once, so the next round starts on a character
      // boundary.
      pos_ += d.size;
      continue;
    }
    if (c < 0x20) return fail("control character in a string");
    // A backslash.
    if (++pos_ >= text_.size()) return fail("unterminated string");
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only right after a high one, and that case is consumed below,
        // so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in a string");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate in a string");
          pos_ += 2;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in a string");
          // Joins the pair's two 10-bit halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) utf8::AppendRune(*out, static_cast<int32_t>(cp));
        continue;
      }
      default: return fail("bad escape in a string");
    }
    if (out != nullptr) out->push_back(plain);
  }
}

// Expects pos_ on a minus sign or a digit, as Peek has found. It checks the grammar and gathers
// the magnitude in one pass; an integer too long for 64 bits is still valid JSON and only loses
// its integer flag.
bool Reader::scanNumber(Number& n) {
  size_t start = pos_;
  n = Number{};
  n.negative = text_[pos_] == '-';
  if (n.negative) ++pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) return fail("bad number");
  bool fits = true;
  if (text_[pos_] == '0') {
    // A leading zero ends the integer part. In 01 the 1 is left in the text, where the next call
    // finds it in place of a comma or an end.
    ++pos_;
  } else {
    while (digit()) {
      auto d = static_cast<uint64_t>(text_[pos_++] - '0');
      // Tests before multiplying, since the product would wrap. With 1844674407370955161 gathered
      // so far, a next digit of 5 gives exactly UINT64_MAX and fits, while a 6 does not.
      if (n.magnitude > (UINT64_MAX - d) / 10) fits = false;
      n.magnitude = n.magnitude * 10 + d;
    }
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) return fail("bad number");
    while (digit()) ++pos_;
    integer = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return fail("bad number");
    while (digit()) ++pos_;
    integer = false;
  }
  // A negative integer must fit int64 to be one, as a positive one must fit uint64.
  if (n.negative && n.magnitude > uint64_t{1} << 63) fits = false;
  n.fraction = !integer;
  n.integer = integer && fits;
  // After an overflow the magnitude has wrapped, and with a fraction it holds only the whole part,
  // so it is cleared rather than left to mislead.
  if (!n.integer) n.magnitude = 0;
  n.text = text_.substr(start, pos_ - start);
  return true;
}

// Compares only the word's own length, so in "nullx" the x is left for the next call to refuse.
bool Reader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
  pos_ += word.size();
  return true;
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return fail("want a string");
  out.clear();
  return scanString(&out);
}

// Looks for the closing quote without decoding and leaves the reader on the string. For "a\"b" the
// first inner quote follows one backslash and is passed over, so the result is 4, while the
// decoded value has 3 bytes.
size_t Reader::StringBytes() {
  if (Peek() != Kind::kString) return 0;
  size_t at = pos_ + 1;
  for (;;) {
    const void* q = std::memchr(text_.data() + at, '"', text_.size() - at);
    if (q == nullptr) return text_.size() - pos_ - 1;
    size_t end = static_cast<const char*>(q) - text_.data();
    // A quote after an odd run of backslashes is escaped.
    size_t slashes = 0;
    while (end - slashes > pos_ + 1 && text_[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end - pos_ - 1;
    at = end + 1;
  }
}

bool Reader::ReadBool(bool& out) {
  if (Peek() != Kind::kBool) return fail("want a boolean");
  // Set from the first letter, before the word is checked, so out changes even when the literal
  // turns out to be bad.
  out = text_[pos_] == 't';
  return literal(out ? "true" : "false");
}

bool Reader::ReadNull() {
  if (Peek() != Kind::kNull) return fail("want null");
  return literal("null");
}

bool Reader::ReadNumber(Number& out) {
  if (Peek() != Kind::kNumber) return fail("want a number");
  return scanNumber(out);
}

bool Reader::Skip() {
  // A loop over the open containers rather than a call per level, so that a reader allowed deep
  // nesting cannot run out of stack.
  // The stack lives with the reader, so that skipping each of a million small items costs no
  // allocation.
  std::vector<bool>& open = skipping_;  // innermost last: an object (true) or an array
  open.clear();
  do {
    if (!open.empty()) {
      std::string_view key;
      // False means either that the container closed or that the reader failed. Only the first may
      // pop the stack.
      if (!(open.back() ? NextKey(key) : NextItem())) {
        if (err_) return false;
        open.pop_back();
        continue;
      }
    }
    switch (Peek()) {
      case Kind::kObject:
      case Kind::kArray: {
        const bool object = Peek() == Kind::kObject;
        if (!(object ? BeginObject() : BeginArray())) return false;
        open.push_back(object);
        // In this loop continue goes to the condition at the bottom, which holds because a
        // container was just pushed. After the pop above, the same test ends the loop once the
        // outermost container is closed.
        continue;
      }
      case Kind::kString:
        if (!scanString(nullptr)) return false;
        break;
      case Kind::kNumber: {
        Number n;
        if (!scanNumber(n)) return false;
        break;
      }
      case Kind::kBool:
        if (!literal(text_[pos_] == 't' ? "true" : "false")) return false;
        break;
      case Kind::kNull:
        if (!literal("null")) return false;
        break;
      case Kind::kNone:
        if (err_) return false;
        return fail(pos_ >= text_.size() ? "unexpected end of the text" : "want a value");
    }
  } while (!open.empty());
  return !err_;
}

bool Reader::Raw(std::string_view& span) {
  // White space is skipped before start is taken, so the span begins at the value's first
  // character. On failure span keeps its old content.
  skipSpace();
  size_t start = pos_;
  if (!Skip()) return false;
  span = text_.substr(start, pos_ - start);
  return true;
}

size_t Reader::SkipCountingItems() {
  size_t n = 0;
  if (Peek() != Kind::kArray || !BeginArray()) return 0;
  while (NextItem()) {
    // Counted before it is checked, so a faulty item is included: [1,2,x] gives 3, with the error
    // left in the reader.
    ++n;
    if (!Skip()) break;
  }
  return n;
}

bool Reader::AtEnd() {
  skipSpace();
  // A failure also puts pos_ at the end of the text, so the error has to be tested separately.
  return !err_ && pos_ >= text_.size();
}

// Meant to follow a call of AtEnd, which has skipped the white space, so that the offset is that
// of the first stray character.
Error TrailingText(const Reader& r) {
  return errors::Errorf("json: text after the value at offset %d", r.Offset());
}

// ---- records

Error DefaultStyle::TooMany(const Where& at, size_t items) {
  return errors::Errorf("json: more than %d items in %q", items,
                        at.Top() ? std::string("the document") : at.Path());
}

Error DefaultStyle::TooLarge(const Where& at, size_t bytes) {
  return errors::Errorf("json: more than %d bytes of records at %q", bytes,
                        at.Top() ? std::string("the document") : at.Path());
}

// Builds the path from the top down by recursing to the parent first. The top gives an empty
// string, so its members get no leading dot, and an index is attached to its list without one:
// items, then items[2], then items[2].id.
std::string Where::Path() const {
  if (parent == nullptr) return "";
  std::string out = parent->Path();
  if (index != npos) return out + "[" + std::to_string(index) + "]";
  if (!out.empty()) out += '.';
  out.append(key);
  return out;
}

const char* KindName(Kind k, const Number* n) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kNumber:
      // Without a Number the detail is unknown and the plain word is used. Of the non-integers,
      // 1.5 and 1e2 count as having a fraction, and a whole number beyond 64 bits as too long.
      if (n == nullptr || n->integer) return "number";
      return n->fraction ? "number with a fraction" : "number too long";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kNull: return "null";
    case Kind::kNone: break;
  }
  return "value";
}

namespace internal {

void writeMasked(Writer& w, std::string_view v, unsigned marks) {
  if ((marks & kLink) != 0) {
    // Without a question mark find gives npos and the whole link is kept; "a/b?c=d" becomes "a/b".
    // This mark is tested first, so it wins over the others on the same field.
    w.String(v.substr(0, v.find('?')));
  } else {
    // The mask has a fixed length and so does not show how long the value is, only whether there
    // was one.
    w.String(v.empty() ? "" : "***");
  }
}

void readBytes(Reader& r, std::string& out, bool skip_line_breaks, Error& bad) {
  std::string text;
  text.reserve(r.StringBytes());
  // A syntax error stays in the reader and bad is left empty. bad is set only when the string was
  // read but is not Base64, and in both cases out is untouched.
  if (!r.ReadString(text)) return;
  auto [raw, err] = base64::Decode(text, skip_line_breaks);
  if (err) {
    bad = err;
    return;
  }
  out = std::move(raw);
}

bool keyEqual(std::string_view a, std::string_view b, bool fold) {
  return fold ? strings::EqualFold(a, b) : a == b;
}

size_t findKey(const std::vector<std::string_view>& keys, std::string_view key, size_t hint,
               bool fold) {
  // Members in field order match here at the first try: after field 0 the caller passes 1. The
  // hint may equal keys.size() after the last field, hence the range check.
  if (hint < keys.size() && keyEqual(keys[hint], key, fold)) return hint;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keyEqual(keys[i], key, fold)) return i;
  }
  return keys.size();
}

// Called for successful reads too, with an empty error: that removes what an earlier member of the
// same key left, so only the last one counts.
void FieldErrors::Set(size_t field, Error err) {
  for (auto it = errs_.begin(); it != errs_.end(); ++it) {
    if (it->first == field) {
      errs_.erase(it);
      break;
    }
  }
  if (err) errs_.emplace_back(field, std::move(err));
}

Error FieldErrors::First() const {
  const std::pair<size_t, Error>* first = nullptr;
  for (const auto& e : errs_) {
    // Errors are held in the order the text brought them, so the lowest field index is searched
    // for: if field 3 fails and then field 1, field 1 is reported.
    if (first == nullptr || e.first < first->first) first = &e;
  }
  return first == nullptr ? Error() : first->second;
}

}  // namespace internal
}  // namespace tarnwell::jsoncodec
