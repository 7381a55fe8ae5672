/*
 * Drives the logging calls and checks what comes out: which filters a record reaches, how
 * arguments turn into text, bytes or a tag, how the caller's name is found, and how the JSON form
 * is built. Logging tests mainly go through Fixture, whose two capturing writers keep records in
 * memory, so a result can be read as soon as the call returns. The rest call the helper functions
 * directly with tables of cases. LogFormat, EnableSrcForBinLog, Global and the TZ setting are
 * shared by the whole process, so a test that changes the first two puts them back before any
 * assertion that could end it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "filterlog/capture.h"
#include "filterlog/filterlog.h"

namespace tarnwell::filterlog {
namespace {

using testing::CaptureWriter;

// Each writer sits behind its own level in one logger. The second level defaults to CRITICAL, so a
// test that names only one level can ignore b unless it logs something critical.
struct Fixture {
  std::shared_ptr<CaptureWriter> a = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> b = std::make_shared<CaptureWriter>();
  Logger logger;
  explicit Fixture(LevelType la, LevelType lb = CRITICAL) {
    logger.Set("a", Filter{la, a});
    logger.Set("b", Filter{lb, b});
  }
};

TEST(FilterlogLevel, StringsAndFormalNames) {
  const char* abbrev[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(String(static_cast<LevelType>(i)), abbrev[i]);
  // 8 is the first value past the eight names; values beyond either end of the table must give a
  // fixed text instead of indexing it.
  for (int bad : {8, 255, -1}) EXPECT_EQ(String(static_cast<LevelType>(bad)), "UNKNOWN");
  EXPECT_EQ(core::FormalName(WARNING), "WARN");
  EXPECT_EQ(core::FormalName(CRITICAL), "CRITICAL");
}

// Empty texts may come as views without data (a default string_view); the record copies nothing
// from them (a sanitizer run reports a copy from a null pointer).
TEST(FilterlogRecord, EmptyTextsWithoutData) {
  struct Case {
    core::SourceText source;
    std::string_view message;
    std::optional<std::string_view> binary;
    std::string_view want_source;
  };
  // The second case shows that a line number survives without a function name: an empty view with
  // 7 gives ":7", while a default source gives "".
  const Case cases[] = {
      {{}, {}, std::nullopt, ""},
      {{std::string_view(), 7}, {}, std::string_view(), ":7"},
      {{}, "m", std::string_view(), ""},
  };
  for (const auto& c : cases) {
    auto rec = core::NewRecord(INFO, {}, c.source, c.message, c.binary);
    EXPECT_EQ(rec->Source, c.want_source);
    EXPECT_EQ(rec->Message, c.message);
    // An absent binary and an empty one are different states, so presence is compared before the
    // content.
    EXPECT_EQ(rec->Binary.has_value(), c.binary.has_value());
    if (rec->Binary) {
      EXPECT_EQ(*rec->Binary, "");
    }
  }
}

TEST(FilterlogLogger, EmptyLoggerAcceptsNothingButWarnStillReturnsMessage) {
  Logger empty;
  int calls = 0;
  empty.Debug([&] {
    ++calls;
    return std::string("x");
  });
  empty.Info("nothing %d", 1);
  EXPECT_EQ(calls, 0);
  // Warn and Error hand back the formatted text even when no filter takes the record, so callers
  // can use the result as their error value.
  EXPECT_EQ(empty.Warn("w %d", 3).Text(), "w 3");
  EXPECT_EQ(empty.Error("e %s", "x").Text(), "e x");
}

TEST(FilterlogLogger, FilterLevelsAndOneSharedRecord) {
  Fixture f(INFO, WARNING);
  f.logger.Debug("d");
  f.logger.Trace("t");
  f.logger.Info("i");
  f.logger.Warn("w");
  f.logger.Error("e");
  // A filter's level is a minimum. At INFO, a drops Debug and Trace; at WARNING, b drops Info as
  // well, so the same warning is record 1 in a and record 0 in b.
  EXPECT_EQ(f.a->Messages(), (std::vector<std::string>{"i", "w", "e"}));
  EXPECT_EQ(f.b->Messages(), (std::vector<std::string>{"w", "e"}));
  // The same record object reaches both filters.
  EXPECT_EQ(f.a->Records()[1].get(), f.b->Records()[0].get());
  EXPECT_EQ(f.a->Records()[1]->Level, WARNING);
}

TEST(FilterlogLogger, LazyMessageCalledOnlyWhenAcceptedAndOnce) {
  Fixture f(INFO, INFO);
  int calls = 0;
  auto fn = [&] {
    ++calls;
    // The text returned by a callable is final, not a format: the %d must survive although 99 is
    // passed along with it.
    return std::string("lazy %d");
  };
  f.logger.Debug(fn);
  EXPECT_EQ(calls, 0);
  f.logger.Info(fn, 99);  // further arguments are ignored
  // Two filters accepted the record, yet the callable ran once, because its text is made before
  // the record is shared out.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(f.a->Records().size(), 1u);
  EXPECT_EQ(f.a->Records()[0]->Message, "lazy %d");
  EXPECT_EQ(f.a->Records()[0].get(), f.b->Records()[0].get());
  f.logger.Info([] { return std::string_view("a view"); });  // any kind of text will do
  EXPECT_EQ(f.a->Messages().back(), "a view");
}

TEST(FilterlogLogger, BinaryRecords) {
  Fixture f(DEBUG);
  // An empty byte vector produces no record at all, so the indexes used further down start with
  // the three-byte one.
  f.logger.Info(std::vector<uint8_t>{});
  EXPECT_TRUE(f.a->Records().empty());
  f.logger.Info(std::vector<uint8_t>{'a', 0, 'b'});
  ASSERT_EQ(f.a->Records().size(), 1u);
  auto r = f.a->Records()[0];
  ASSERT_TRUE(r->Binary.has_value());
  // The length is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(*r->Binary, std::string("a\0b", 3));
  EXPECT_EQ(r->Message, "");
  EXPECT_NE(r->Source.find("BinaryRecords"), std::string::npos) << r->Source;
  // Turns off source lookup for binary records across the process; it must be set back to true
  // below, or later binary records would have an empty Source.
  EnableSrcForBinLog = false;
  f.logger.Info(std::vector<uint8_t>{'c'});
  EXPECT_EQ(f.a->Records()[1]->Source, "");
  EnableSrcForBinLog = true;
  // Debug takes bytes as a plain value.
  f.logger.Debug(std::vector<uint8_t>{1, 2});
  EXPECT_FALSE(f.a->Records()[2]->Binary.has_value());
  EXPECT_EQ(f.a->Records()[2]->Message, "[1 2]");
}

TEST(FilterlogLogger, MessageRuleAndTags) {
  Fixture f(DEBUG);
  // One directive and two arguments: 7 fills the format and the surplus text becomes the tag,
  // which stays out of the message.
  f.logger.Info("n=%d", 7, "the-tag");
  f.logger.Info("%% and %d", 5);
  f.logger.Info("%d %d", 1);  // too few: the last is a tag, the rest fills the format
  // A first argument that is not text cannot be a format, so all the values are joined with
  // spaces.
  f.logger.Info(42, "a", "b");
  f.logger.Info("plain %d");
  EXPECT_EQ(f.a->Messages(),
            (std::vector<std::string>{"n=7", "% and 5", "%!d(MISSING) %!d(MISSING)", "42 a b",
                                      "plain %d"}));

  EXPECT_EQ(f.logger.Warn("n=%d", 7, "the-tag").Text(), "n=7");
  // With too few arguments Warn returns the format untouched, unlike Info above, which prints
  // MISSING marks. A single surplus argument is left out of the text even when it is a number, so
  // ("%d", 1, 2) gives "1".
  EXPECT_EQ(f.logger.Warn("%s and %s", "one").Text(), "%s and %s");
  EXPECT_EQ(f.logger.Warn("%d", 1, 2).Text(), "1");
  EXPECT_EQ(f.a->Messages().back(), "1");
  EXPECT_EQ(f.logger.Error(42, "x").Text(), "42 x");

  struct TagCase {
    const char* format;
    std::vector<std::string> args;
    std::string msg, tag;
  };
  // The tag depends on the argument count against the directive count. Equal counts give no tag,
  // one extra text is the tag, and two extra leave the format unformatted with no tag. In "100%%
  // %s" the pair does not count, so of two arguments the second is the tag.
  const TagCase cases[] = {
      {"a %s", {}, "a %s", ""},
      {"a %s", {"x"}, "a x", ""},
      {"a %s", {"x", "t"}, "a x", "t"},
      {"a %s", {"x", "t", "u"}, "a %s", ""},
      {"100%% %s", {"x", "t"}, "100% x", "t"},
  };
  for (const auto& c : cases) {
    // The number of arguments is fixed at compile time, so each vector size needs its own call. A
    // case with more than three arguments would match no branch and leave mt empty.
    MsgAndTag mt;
    if (c.args.empty()) mt = GetMsgAndTag(c.format);
    if (c.args.size() == 1) mt = GetMsgAndTag(c.format, c.args[0]);
    if (c.args.size() == 2) mt = GetMsgAndTag(c.format, c.args[0], c.args[1]);
    if (c.args.size() == 3) mt = GetMsgAndTag(c.format, c.args[0], c.args[1], c.args[2]);
    EXPECT_EQ(mt.msg, c.msg) << c.format << " " << c.args.size();
    EXPECT_EQ(mt.tag, c.tag) << c.format << " " << c.args.size();
  }
  EXPECT_EQ(GetMsgAndTag("%d", 7, 8).tag, "");  // a tag must be text
}

// A thread-local object destroyed after the thread's own logging state (its record pool and
// message buffer) may still log from its destructor.
TEST(FilterlogLogger, LogsFromAThreadLocalDestructorAtThreadEnd) {
  Fixture f(DEBUG);
  struct LogsAtThreadEnd {
    const Logger* logger = nullptr;
    ~LogsAtThreadEnd() {
      if (logger) logger->Info("bye %s", std::string(100, 'x'));
    }
  };
  // Thread-local destructors run before the thread finishes, so after join both messages have been
  // captured, and f is still alive while the late one is logged.
  std::thread([&] {
    thread_local LogsAtThreadEnd late;  // built first, so destroyed last
    late.logger = &f.logger;
    f.logger.Info("hello %s", std::string(100, 'y'));
  }).join();
  ASSERT_EQ(f.a->Messages().size(), 2u);
  EXPECT_EQ(f.a->Messages()[1], "bye " + std::string(100, 'x'));
}

TEST(FilterlogCall, PercentPairs) {
  EXPECT_EQ(core::CountDirectives("%d %s"), 2u);
  EXPECT_EQ(core::CountDirectives("%%d"), 0u);
  // Percent signs are paired from the left: the first two are a literal percent and the third
  // starts the directive.
  EXPECT_EQ(core::CountDirectives("%%%d"), 1u);
  EXPECT_EQ(core::CountDirectives("%"), 1u);
  EXPECT_EQ(core::CountDirectives("100%% done %v"), 1u);
}

}  // namespace

namespace srcns {
// Placed in a named namespace, outside the anonymous one, and given a return type, so the expected
// source shows namespaces, class and function with the type cut away.
struct Caller {
  // The line passed back is computed as one below the assignment, so the assignment and the Info
  // call must stay on adjacent lines.
  static std::string Log(const Logger& l, int* line) {
    *line = __LINE__ + 1;
    l.Info("from caller");
    return "";
  }
};
}  // namespace srcns

namespace {

TEST(FilterlogLogger, SourceIsQualifiedFunctionAndLine) {
  Fixture f(DEBUG);
  int line = 0;
  srcns::Caller::Log(f.logger, &line);
  ASSERT_EQ(f.a->Records().size(), 1u);
  EXPECT_EQ(f.a->Records()[0]->Source,
            "tarnwell::filterlog::srcns::Caller::Log:" + std::to_string(line));
}

TEST(FilterlogCall, TrimsReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  // Spaces, brackets and parentheses are not reliable ends by themselves: the space inside
  // map<int, int> belongs to the return type, the first () of operator() and the < of operator<
  // belong to the name, and a lambda is reported as its enclosing function.
  const Case cases[] = {
      {"void tarnwell::a::B::Run(int)", "tarnwell::a::B::Run"},
      {"int main()", "main"},
      {"tarnwell::Error tarnwell::X::Y() const", "tarnwell::X::Y"},
      {"std::map<int, int> ns::f<T>(T) [with T = int]", "ns::f<T>"},
      {"ns::Foo::Foo()", "ns::Foo::Foo"},
      {"ns::Foo::Run()::<lambda()>", "ns::Foo::Run"},
      {"void ns::X::operator()(int) const", "ns::X::operator()"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"void {anonymous}::f()", "{anonymous}::f"},
  };
  for (const auto& c : cases) {
    std::string_view got = core::FuncNameOf(c.pretty);
    EXPECT_EQ(got, c.name) << c.pretty;
  }
}

TEST(FilterlogJSON, EscapesLikeTheRecordsNeed) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // NEL and the other C1 controls, whose lead byte must not be taken for another's.
      {"nel\xC2\x85|csi\xC2\x9B[2J|\xC2\x80\xC2\x9F|nbsp\xC2\xA0|\xC3\x85",
       "\"nel\\u0085|csi\\u009b[2J|\\u0080\\u009f|nbsp\xC2\xA0|\xC3\x85\""},
      {"bad \x85\xC2", R"("bad \ufffd\ufffd")"},
      {"ok \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"ok \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"bad \xFF\xC3", R"("bad \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FilterlogJSON, RecordsWithTagAndFixedKeyOrder) {
  testing::SetTZ("UTC");
  LogFormat = "JSON";
  Fixture f(DEBUG);
  // Holds the number of the Info call, which has to stay on the very next line.
  int line = __LINE__ + 1;
  f.logger.Info("n=%d <b>", 7, "the-tag");
  LogFormat = "[%D %T] [%L] (%S) %M";
  ASSERT_EQ(f.a->Records().size(), 1u);
  auto r = f.a->Records()[0];
  EXPECT_EQ(r->Message, "n=7 <b>");
  // In JSON mode the finished line travels in Binary and already carries file, line and function,
  // so Source stays empty while Message keeps the unescaped text.
  EXPECT_EQ(r->Source, "");
  ASSERT_TRUE(r->Binary.has_value());
  const std::string js(*r->Binary);
  // The real time is unknown to the test, so it is cut out of the output: 8 skips the key with its
  // quotes and colon, and 20 is the length of a UTC time to the second, ending in Z.
  std::string time = js.substr(js.find("\"time\":\"") + 8, 20);
  EXPECT_EQ(time.back(), 'Z') << js;
  std::string want = "{\"version\":\"1.0\",\"time\":\"" + time +
                     "\",\"level\":\"INFO\",\"hostname\":\"" + Hostname + "\",\"pid\":\"" +
                     LogProcessId + "\",\"program\":\"" + Program +
                     "\",\"filename\":\"logger_test.cc\",\"lineno\":\"" + std::to_string(line) +
                     "\",\"func\":\"tarnwell::filterlog::{anonymous}::FilterlogJSON_"
                     "RecordsWithTagAndFixedKeyOrder_Test::TestBody\"," +
                     "\"message\":\"n=7 \\u003cb\\u003e\",\"tag\":\"the-tag\"}\n";
  EXPECT_EQ(js, want);
}

TEST(FilterlogJSON, OffsetInLocalZone) {
  // POSIX zone strings count hours west of UTC as positive, so -8 means eight hours ahead, written
  // as +08:00.
  testing::SetTZ("CST-8");
  LogFormat = "JSON";
  auto r = GetLogRecord(WARNING, "w");
  LogFormat = "[%D %T] [%L] (%S) %M";
  ASSERT_TRUE(r->Binary.has_value());
  EXPECT_NE(r->Binary->find("+08:00\",\"level\":\"WARN\""), std::string::npos) << *r->Binary;
  auto common = GetLogRecord(WARNING, "w");
  EXPECT_FALSE(common->Binary.has_value());
  EXPECT_NE(common->Source.find("OffsetInLocalZone"), std::string::npos);
}

TEST(FilterlogPackageError, LogsThroughGlobal) {
  auto cap = std::make_shared<CaptureWriter>();
  // Global outlives this test and the capture is not taken out again, so later tests in the same
  // process also log into it.
  Global.Set("stdout", Filter{DEBUG, cap});
  // Covers the three kinds of first argument: a callable's text is kept as it is, a string is used
  // as a format, and another value is joined with the rest by spaces.
  auto e1 = Error([] { return std::string("100% %d sure"); });
  auto e2 = Error("x=%d", 5);
  auto e3 = Error(7, "y", 8);
  EXPECT_EQ(e1.Text(), "100% %d sure");
  EXPECT_EQ(e2.Text(), "x=5");
  EXPECT_EQ(e3.Text(), "7 y 8");
  EXPECT_EQ(cap->Messages(), (std::vector<std::string>{"100% %d sure", "x=5", "7 y 8"}));
  EXPECT_EQ(cap->Records()[0]->Level, ERROR);
}

}  // namespace
}  // namespace tarnwell::filterlog
