// The tree-less JSON codec: the reader's strictness, its strings and numbers, the writer's
// escapes (checked against nlohmann's own dump), and the record machinery's marks and rules.
#include "base/json_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/utf8.h"

namespace tarnwell::jsoncodec {
namespace {

struct Item {
  std::string Name;
  int32_t Count = 0;
};

struct Rec {
  std::string Text;
  int64_t Size = 0;
  bool On = false;
  std::string Key;  // bytes
  std::string Token;
  std::string Url;
  std::string Note;  // omitted when empty
  std::vector<Item> Items;
};

template <class V>
void fields(V& v, Item& r) {
  v("name", r.Name);
  v("count", r.Count);
}

template <class V>
void fields(V& v, Rec& r) {
  v("text", r.Text);
  v("size", r.Size);
  v("on", r.On);
  v("key", r.Key, kBytes);
  v("token", r.Token, kSecret);
  v("url", r.Url, kLink);
  v("note", r.Note, kOmitEmpty);
  v("items", r.Items);
}

// Two families that differ in how keys match; errors name the path and what was wanted.
template <bool Fold>
struct TestStyle : DefaultStyle {
  static constexpr bool kFoldKeys = Fold;
  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }
  static Error Fail(const Where& at, Want want, Kind got, const Number* n, const Error* cause) {
    return errors::Errorf("%s: want %d, got %s%s", at.Top() ? "top" : at.Path(),
                          static_cast<int>(want), KindName(got, n), cause ? " (bad)" : "");
  }
};
using Exact = TestStyle<false>;
using Folded = TestStyle<true>;

struct Outer {
  Item One;
  std::string Text;
};
template <class V>
void fields(V& v, Outer& r) {
  v("one", r.One);
  v("text", r.Text);
}
struct Resetting : Exact {
  static constexpr bool kNullResets = true;
};

TEST(JsonCodec, MalformedInputFailsWithoutACrash) {
  std::string deep(Reader::kMaxDepth + 1, '[');
  deep += std::string(Reader::kMaxDepth + 1, ']');
  std::string ok_deep(Reader::kMaxDepth, '[');
  ok_deep += std::string(Reader::kMaxDepth, ']');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"{", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({a:1})", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"tru", false},
      {"nul", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"a\x01\"", false},
      {"\"open", false},
      {"[1] 2", false},
      {deep, false},
      {ok_deep, true},
      {R"( {"a":[1,-2.5e+3,true,false,null,{"b":"\u00e9"}]} )", true},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    bool ok = r.Skip() && r.AtEnd();
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.ok && r.Failed()) {
      EXPECT_EQ(r.Err().Text().rfind("json: ", 0), 0u) << r.Err().Text();
    }
  }
}

TEST(JsonCodec, StringsAndNumbersAreReadExactly) {
  Reader r(R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "plain ü"])");
  ASSERT_TRUE(r.BeginArray());
  std::string s;
  ASSERT_TRUE(r.NextItem());
  ASSERT_TRUE(r.ReadString(s));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_TRUE(r.NextItem());
  ASSERT_TRUE(r.ReadString(s));
  EXPECT_EQ(s, "plain ü");
  EXPECT_FALSE(r.NextItem());
  EXPECT_TRUE(r.AtEnd());

  struct Case {
    const char* text;
    bool integer;
    bool fits_int32, fits_int64, fits_uint64;
  } cases[] = {
      {"0", true, true, true, true},
      {"-0", true, true, true, true},
      {"2147483647", true, true, true, true},
      {"2147483648", true, false, true, true},
      {"-2147483648", true, true, true, false},
      {"-2147483649", true, false, true, false},
      {"9223372036854775807", true, false, true, true},
      {"9223372036854775808", true, false, false, true},
      {"-9223372036854775808", true, false, true, false},
      {"-9223372036854775809", false, false, false, false},
      {"18446744073709551615", true, false, false, true},
      {"18446744073709551616", false, false, false, false},
      {"1.0", false, false, false, false},
      {"1e2", false, false, false, false},
  };
  for (const auto& c : cases) {
    Reader nr(c.text);
    Number n;
    ASSERT_TRUE(nr.ReadNumber(n)) << c.text;
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.integer, c.integer) << c.text;
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    EXPECT_EQ(n.To(i32), c.fits_int32) << c.text;
    EXPECT_EQ(n.To(i64), c.fits_int64) << c.text;
    EXPECT_EQ(n.To(u64), c.fits_uint64) << c.text;
  }
  Reader neg("-2147483648");
  Number n;
  ASSERT_TRUE(neg.ReadNumber(n));
  int32_t v = 0;
  ASSERT_TRUE(n.To(v));
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_DOUBLE_EQ(Number{"-2.5e+3"}.ToDouble(), -2500);
}

// The plain form is byte for byte what the tree library writes, bad UTF-8 included.
TEST(JsonCodec, PlainStringsAreWrittenAsTheTreeLibraryWritesThem) {
  const std::string cases[] = {
      "",          "plain",        "q\"b\\s/",        "\b\f\n\r\t\x01\x1f\x7f",
      "<a&b>",     "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe2\x80\xa8",
      "x\xff\xc3y", "\xed\xa0\x80", "\xc0\xaf",  "ok\xe2\x82",  "\xe2\x82y",
      "\xf4\x90\x80\x80", "\xf0\x9f\x98",  std::string("a\0b", 3),
  };
  for (const auto& s : cases) {
    std::string out;
    Writer w(out);
    w.String(s);
    EXPECT_EQ(out, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << s;
    EXPECT_EQ(w.BadText(), !utf8::Valid(s)) << s;
  }
  std::string out;
  Writer w(out, Escape::kHtmlSafe);
  w.BeginObject();
  w.Key("a<");
  w.BeginArray();
  w.Int(INT64_MIN);
  w.Uint(UINT64_MAX);
  w.Bool(true);
  w.Null();
  w.Bytes(std::string_view("\x00\xff", 2));
  w.EndArray();
  w.Key("b");
  w.Raw(R"({"x":1})");
  w.EndObject();
  EXPECT_EQ(out, R"({"a\u003c":[-9223372036854775808,18446744073709551615,true,null,"AP8="],)"
                 R"("b":{"x":1}})");
}

TEST(JsonCodec, RecordsFollowTheirFieldList) {
  Rec r;
  r.Text = "t";
  r.Size = int64_t{1} << 40;
  r.Key = std::string("\x00\xff\x10key", 6);
  r.Token = "SECRET";
  r.Url = "https://h/p?sig=SIG";
  r.Items = {{"a", 1}, {"b", -2}};
  std::string wire;
  ASSERT_FALSE(Encode<Exact>(wire, r));
  EXPECT_EQ(wire, R"({"text":"t","size":1099511627776,"on":false,"key":"AP8Qa2V5",)"
                  R"("token":"SECRET","url":"https://h/p?sig=SIG",)"
                  R"("items":[{"name":"a","count":1},{"name":"b","count":-2}]})");
  std::string log;
  ASSERT_FALSE(Encode<Exact>(log, r, true));
  EXPECT_EQ(log, R"({"text":"t","size":1099511627776,"on":false,"key":"***","token":"***",)"
                 R"("url":"https://h/p","items":[{"name":"a","count":1},{"name":"b","count":-2}]})");
  r.Note = "n";
  wire.clear();
  ASSERT_FALSE(Encode<Exact>(wire, r));
  EXPECT_NE(wire.find(R"("url":"https://h/p?sig=SIG","note":"n","items")"), std::string::npos);

  Rec back;
  ASSERT_FALSE(Decode<Exact>(wire, back));
  EXPECT_EQ(back.Key, r.Key);
  EXPECT_EQ(back.Items.size(), 2u);
  EXPECT_EQ(back.Items[1].Count, -2);
  EXPECT_EQ(back.Note, "n");

  // Keys in any case only where the family says so; unknown keys skipped, null is absent, the
  // last of two members wins.
  const char* doc = R"({"TEXT":"x","size":null,"zzz":{"q":[1]},"on":true,"on":false,"Size":3})";
  Rec exact, folded;
  exact.Size = 9;
  folded.Size = 9;
  ASSERT_FALSE(Decode<Exact>(doc, exact));
  ASSERT_FALSE(Decode<Folded>(doc, folded));
  EXPECT_EQ(exact.Text, "");
  EXPECT_EQ(exact.Size, 9);
  EXPECT_FALSE(exact.On);
  EXPECT_EQ(folded.Text, "x");
  EXPECT_EQ(folded.Size, 3);

  // Where a null resets, the later of two members wins whole: a null text, a record.
  Outer o;
  ASSERT_FALSE(Decode<Resetting>(
      R"({"text":"a","text":null,"one":{"name":"n","count":1},"one":{"count":2}})", o));
  EXPECT_EQ(o.Text, "");
  EXPECT_EQ(o.One.Name, "");
  EXPECT_EQ(o.One.Count, 2);
}

TEST(JsonCodec, RecordErrorsNameTheFieldAndSyntaxWins) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"size":"1"})", "size: want 3, got string"},
      {R"({"size":1.5})", "size: want 3, got number with a fraction"},
      {R"({"size":1e3})", "size: want 3, got number with a fraction"},
      {R"({"size":18446744073709551616})", "size: want 3, got number too long"},
      {R"({"size":-9223372036854775809})", "size: want 3, got number too long"},
      {R"({"items":[{},{"count":2147483648}]})", "items[1].count: want 2, got number"},
      {R"({"items":{}})", "items: want 6, got object"},
      {R"({"items":[7]})", "items[0]: want 7, got number"},
      {R"({"key":"!!"})", "key: want 5, got string (bad)"},
      {R"({"key":5})", "key: want 5, got number"},
      {R"([])", "top: want 7, got array"},
      // The first failing field of the list, whatever the order of the members.
      {R"({"on":1,"size":"x"})", "size: want 3, got string"},
      // A later good member of the same key wins over a bad one.
      {R"({"size":"x","size":2})", ""},
      {R"({"size":"x",)", "json: "},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = Decode<Exact>(c.text, r);
    std::string got = err ? err.Text() : "";
    if (std::string(c.err) == "json: ") {
      EXPECT_EQ(got.rfind("json: ", 0), 0u) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.err) << c.text;
    }
  }
  // A number of thousands of digits is one too long, not one with a fraction.
  Rec r;
  Error err = Decode<Exact>(R"({"size":)" + std::string(5000, '9') + "}", r);
  EXPECT_EQ(err ? err.Text() : "", "size: want 3, got number too long");
}

// A decode makes records of a bounded size whatever the text: a list stops at its style's count,
// the records' memory (lists as they grow, maps, long texts) at the style's bytes; the rest is
// still checked, so a syntax error wins, and nothing is made past the bound.
struct Bounded : Exact {
  static constexpr size_t kMaxRecordBytes = 64 * sizeof(Item);
  template <class T>
  static constexpr size_t MaxItems() {
    return std::is_same_v<T, Item> ? 10 : DefaultStyle::MaxItems<T>();
  }
};
struct Texts {
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::string One;
};
template <class V>
void fields(V& v, Texts& r) {
  v("list", r.List);
  v("map", r.Map);
  v("one", r.One);
}

std::string repeated(std::string_view item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST(JsonCodec, DecodedRecordsAreBounded) {
  const std::string longText = "\"" + std::string(100, 'x') + "\"";
  std::string many_maps = "{";
  for (int i = 0; i < 200; ++i) many_maps += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"\"";
  many_maps += "}";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"{\"items\":[" + repeated("{}", 10) + "]}", ""},
      {"{\"items\":[" + repeated("{}", 11) + "]}", "json: more than 10 items in \"items\""},
      // What is not JSON after the refused items is still the error.
      {"{\"items\":[" + repeated("{}", 11) + ",]}", "json: "},
      {"{\"list\":[" + repeated("\"\"", 64 * sizeof(Item) / sizeof(std::string) / 4) + "]}", ""},
      {"{\"list\":[" + repeated("\"\"", 64 * sizeof(Item) / sizeof(std::string) + 1) + "]}",
       "json: more than " + std::to_string(64 * sizeof(Item)) + " bytes of records at \"list\""},
      {"{\"list\":[" + repeated(longText, 64) + "]}",
       "json: more than " + std::to_string(64 * sizeof(Item)) + " bytes of records at \"list\""},
      {"{\"map\":" + many_maps + "}",
       "json: more than " + std::to_string(64 * sizeof(Item)) + " bytes of records at \"map\""},
      {"{\"one\":\"" + std::string(64 * sizeof(Item) + 1, 'x') + "\"}",
       "json: more than " + std::to_string(64 * sizeof(Item)) + " bytes of records at \"one\""},
  };
  for (const auto& c : cases) {
    Rec r;
    Texts t;
    const bool texts = c.text.find("\"items\"") == std::string::npos;
    Error err = texts ? Decode<Bounded>(c.text, t) : Decode<Bounded>(c.text, r);
    std::string got = err ? err.Text() : "";
    if (c.err == "json: ") {
      EXPECT_EQ(got.rfind("json: ", 0), 0u) << c.text << " -> " << got;
      EXPECT_EQ(got.find("more than"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.err) << c.text.substr(0, 80);
    }
    EXPECT_LE(r.Items.capacity(), 10u);
    EXPECT_LE(t.List.capacity() * sizeof(std::string), Bounded::kMaxRecordBytes);
  }
}

// A style whose bound follows the text and whose lists are counted first: a list is made once at
// its size (what was charged is what it holds), the same items in a longer text fit where a short
// text of them does not, a list over the bound is refused before it is made, and a syntax error
// after it still wins.
struct Proportional : Exact {
  static constexpr size_t kMaxRecordBytes = 8 * sizeof(Item);
  static constexpr size_t kRecordBytesPerTextByte = 2;
  static constexpr bool kCountItemsFirst = true;
};

TEST(JsonCodec, ProportionalBoundsAndCountedLists) {
  const size_t n = 1000;
  auto items = [&](std::string_view item, std::string_view tail = "") {
    return "{\"items\":[" + repeated(item, n) + std::string(tail) + "]}";
  };
  // An item with a name of 40 characters: more text than its record and name take, over 2.
  const std::string named = R"({"name":")" + std::string(40, 'n') + R"(","count":1})";
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {items(named), true}, {items("{}"), false}, {items("{}", ",]"), false},  // not JSON
  };
  for (const Case& c : cases) {
    Reader reader(c.text);
    Rec r;
    Error err = Decode<Proportional>(reader, r);
    ASSERT_EQ(!err, c.taken) << err.Text();
    if (c.taken) {
      EXPECT_EQ(r.Items.size(), n);
      EXPECT_EQ(r.Items.capacity(), n);
      EXPECT_EQ(reader.PeakCharged(), n * (sizeof(Item) + 41));
      EXPECT_LE(reader.PeakCharged(), 2 * c.text.size());
    } else if (c.text.find(",]") == std::string::npos) {
      EXPECT_EQ(err.Text(), "json: more than " + std::to_string(2 * c.text.size()) +
                                " bytes of records at \"items\"");
      EXPECT_EQ(r.Items.capacity(), 0u);
      EXPECT_EQ(reader.PeakCharged(), 0u);
    } else {
      EXPECT_EQ(err.Text().find("more than"), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace tarnwell::jsoncodec
