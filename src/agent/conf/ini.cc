#include "agent/conf/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/errors.h"
#include "base/strings.h"

namespace tarnwell::agent::ini {
namespace {

// A configuration file is small; the cap keeps a mistaken path (a device, a huge log) from
// being read whole into memory.
constexpr size_t kMaxFileSize = 4 << 20;
// Longer words are not taken for key names in messages (see looksLikeKey).
constexpr size_t kMaxKeyNameLength = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_'; }

// One pass over the text; `pos_` never passes `text_.size()`.
class Parser {
 public:
  Parser(std::string_view text, const Schema& schema, std::string_view source)
      : text_(text), schema_(schema), source_(source) {}

  Error Run() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte-order mark some editors add
    while (pos_ < text_.size()) {
      skipSpace();
      if (atLineEnd()) {
        if (Error err = endLine()) return err;
        continue;
      }
      Error err = text_[pos_] == '[' ? sectionHeader() : variable();
      if (err) return err;
    }
    return {};
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\n' : text_[pos_]; }
  bool atLineEnd() const {
    char c = peek();
    return c == '\n' || c == ';' || c == '#';
  }
  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  template <class... A>
  Error fail(std::string_view format, const A&... args) {
    return errors::New(strfmt::Sprintf("%s:%d: ", source_, line_) +
                       strfmt::Sprintf(format, args...));
  }

  // Expects a comment or nothing up to the end of the line, and steps over the line end.
  Error endLine() {
    skipSpace();
    if (peek() == ';' || peek() == '#') {
      while (!atEnd() && text_[pos_] != '\n') ++pos_;
    }
    if (!atEnd() && text_[pos_] != '\n') return fail("unexpected text after the end of the line");
    if (!atEnd()) ++pos_;
    ++line_;
    return {};
  }

  std::string_view name() {
    size_t start = pos_;
    if (!atEnd() && isAlpha(text_[pos_])) {
      while (!atEnd() && isNameChar(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  Error sectionHeader() {
    ++pos_;  // '['
    skipSpace();
    size_t start = pos_;
    while (!atEnd() && (isNameChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    std::string_view section = text_.substr(start, pos_ - start);
    if (section.empty()) return fail("missing section name");
    skipSpace();
    bool has_sub = peek() == '"';
    if (has_sub) {
      // The record has no subsections, but the header is still read whole so the message
      // names what was written.
      ++pos_;
      while (!atEnd() && text_[pos_] != '"' && text_[pos_] != '\n') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') ++pos_;
        ++pos_;
      }
      if (peek() != '"') return fail("unterminated subsection name in section header");
      ++pos_;
      skipSpace();
    }
    if (peek() != ']') return fail("syntax error in section header");
    ++pos_;
    current_ = has_sub ? nullptr : schema_.Find(section);
    if (current_ == nullptr) {
      return fail(has_sub ? "unknown section \"%s\" with a subsection" : "unknown section \"%s\"",
                  section);
    }
    return endLine();
  }

  // Whether a name the schema lacks may be shown in a message. A line that is not "name = value"
  // may be a value pasted on a line of its own (a key or a token), so its first word is shown
  // only when it is followed by "=", or stands alone without digits, and is not too long for a
  // key name.
  bool looksLikeKey(std::string_view key) {
    size_t after = pos_;
    skipSpace();
    bool assignment = peek() == '=';
    bool alone = atLineEnd();
    pos_ = after;
    if (key.size() > kMaxKeyNameLength) return false;
    bool digits = key.find_first_of("0123456789") != std::string_view::npos;
    return assignment || (alone && !digits);
  }

  Error variable() {
    std::string_view key = name();
    if (key.empty()) return fail("syntax error: expected a section header or a key name");
    if (current_ == nullptr) {
      if (!looksLikeKey(key)) return fail("syntax error: a line before any section header");
      return fail("key \"%s\" appears before any section", key);
    }
    const Schema::FieldDef* field = current_->Find(key);
    if (field == nullptr) {
      if (!looksLikeKey(key)) {
        return fail("syntax error in section \"%s\": not a \"name = value\" line of a known key",
                    current_->name());
      }
      return fail("unknown key \"%s\" in section \"%s\"", key, current_->name());
    }
    qualified_ = current_->name() + "." + field->name;
    key_line_ = line_;
    skipSpace();
    if (atLineEnd()) {
      if (Error err = assign(*field, nullptr)) return err;
      return endLine();
    }
    if (peek() != '=') return fail("expected \"=\" after key %s", qualified_);
    ++pos_;
    std::string value;
    if (Error err = parseValue(&value)) return err;
    if (Error err = assign(*field, &value)) return err;
    return endLine();
  }

  // Reads a value up to its line end (following continuation lines), leaving the line end.
  // Unquoted runs of blanks inside the value become single spaces; leading and trailing blanks
  // are dropped; quoted text is kept as it stands.
  Error parseValue(std::string* out) {
    bool quoted = false;
    size_t pending_spaces = 0;
    skipSpace();
    while (!atEnd() && text_[pos_] != '\n') {
      char c = text_[pos_++];
      if (!quoted && isSpace(c)) {
        if (!out->empty()) ++pending_spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        while (!atEnd() && text_[pos_] != '\n') ++pos_;
        break;
      }
      out->append(pending_spaces, ' ');
      pending_spaces = 0;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (atEnd()) return fail("backslash at the end of the file in value of %s", qualified_);
      char e = text_[pos_++];
      if (e == '\r') {
        // A continuation in a file with CRLF line ends; peek() reads the end of the text as a
        // line end, so the end is tested first.
        if (atEnd()) return fail("backslash at the end of the file in value of %s", qualified_);
        if (text_[pos_] == '\n') e = text_[pos_++];
      }
      switch (e) {
        case '\n':
          ++line_;  // continuation: the value goes on in the next line
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case '"':
        case '\\':
          out->push_back(e);
          break;
        default:
          return fail("invalid escape sequence in value of %s", qualified_);
      }
    }
    if (quoted) return fail("unterminated quote in value of %s", qualified_);
    return {};
  }

  // Failures of a value name the line its key is on, also after continuation lines.
  template <class... A>
  Error failValue(std::string_view format, const A&... args) {
    int saved = line_;
    line_ = key_line_;
    Error err = fail(format, args...);
    line_ = saved;
    return err;
  }

  Error parseInt(const std::string& text, int64_t min, int64_t max, const char* kind,
                 int64_t* out) {
    if (text.empty()) return failValue("%s has no value; expected an integer", qualified_);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes "-" but not "+"; one sign only, so "+-5" is not -5.
    if (*first == '+') ++first;
    if (first != last && first != text.data() && *first == '-') {
      return failValue("invalid value for %s: not an integer", qualified_);
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v, 10);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == last && (v < min || v > max))) {
      return failValue("invalid value for %s: out of range for a %s integer", qualified_, kind);
    }
    if (ec != std::errc() || end != last || first == last) {
      return failValue("invalid value for %s: not an integer", qualified_);
    }
    *out = v;
    return {};
  }

  // value is null for a bare key (no "=").
  Error assign(const Schema::FieldDef& field, const std::string* value) {
    if (value == nullptr && !std::holds_alternative<bool*>(field.target)) {
      return failValue("%s needs a value (\"%s = ...\")", qualified_, field.name);
    }
    constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
    return std::visit(
        [&](auto* p) -> Error {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *p = *value;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return parseInt(*value, kMin64, kMax64, "64-bit", p);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            int64_t v = 0;
            Error err = parseInt(*value, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), "32-bit", &v);
            if (!err) *p = static_cast<int32_t>(v);
            return err;
          } else if constexpr (std::is_same_v<T, std::atomic<int64_t>>) {
            int64_t v = 0;
            Error err = parseInt(*value, kMin64, kMax64, "64-bit", &v);
            if (!err) p->store(v);
            return err;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (value == nullptr) {
              *p = true;
            } else if (value->empty()) {
              *p = false;  // "name =" clears a switch
            } else if (strings::EqualFold(*value, "true") || strings::EqualFold(*value, "yes") ||
                       strings::EqualFold(*value, "on") || *value == "1") {
              *p = true;
            } else if (strings::EqualFold(*value, "false") || strings::EqualFold(*value, "no") ||
                       strings::EqualFold(*value, "off") || *value == "0") {
              *p = false;
            } else {
              return failValue(
                  "invalid value for %s: not a boolean (true, yes, on, 1, false, no, off or 0)",
                  qualified_);
            }
          } else {
            if (value->empty()) {
              p->clear();  // "name =" starts the list afresh
            } else {
              p->push_back(*value);
            }
          }
          return {};
        },
        field.target);
  }

  std::string_view text_;
  const Schema& schema_;
  std::string_view source_;
  size_t pos_ = 0;
  int line_ = 1;
  int key_line_ = 1;
  const Schema::Section* current_ = nullptr;
  std::string qualified_;  // "Section.Key" of the key being read, for messages
};

}  // namespace

const Schema::FieldDef* Schema::Section::Find(std::string_view name) const {
  for (const FieldDef& f : fields_) {
    if (strings::EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

const Schema::Section* Schema::Find(std::string_view name) const {
  for (const Section& s : sections_) {
    if (strings::EqualFold(s.name(), name)) return &s;
  }
  return nullptr;
}

Error Read(std::string_view text, const Schema& schema, std::string_view source) {
  return Parser(text, schema, source).Run();
}

Error ReadFile(const std::string& path, const Schema& schema) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Errorf("open %s: %s", path, std::strerror(errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errors::Errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      return errors::Errorf("read %s: larger than %d bytes, not a configuration file", path,
                            kMaxFileSize);
    }
  }
  ::close(fd);
  return Read(text, schema, path);
}

}  // namespace tarnwell::agent::ini
