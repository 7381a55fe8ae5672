/*
 * Feeds short literal inputs to the INI reader and checks either the record it filled or the text
 * of the error it returned. schemaOf ties section and key names to the members of a Record, so
 * Read writes straight into that Record and the test inspects it after the call. Two tables cover
 * accepted and refused input, and smaller tests cover the remaining value kinds, messages that
 * must not carry text values, and a path that cannot be opened. Each input gets a fresh Record, so
 * no case sees values left by another.
 */
#include "agent/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::agent::ini {
namespace {

// The atomic member makes this struct non-copyable, so it is passed by reference and filled in
// place.
struct Record {
  std::string text;
  int64_t num = 0;
  int32_t small = 0;
  std::atomic<int64_t> shared{0};
  bool on = false;
  std::vector<std::string> list;
};

// The schema holds pointers into r, so r must outlive every Read that uses the result.
Schema schemaOf(Record& r) {
  Schema s;
  s.Add("Main")
      .Field("Text", &r.text)
      .Field("Num", &r.num)
      .Field("Small", &r.small)
      .Field("Shared", &r.shared)
      .Field("On", &r.on)
      .Field("List", &r.list);
  // A section without keys can still be opened, as the "section reopened" row does, but Num inside
  // it is an unknown key even though Main has one.
  s.Add("Other");
  return s;
}

// Members that a row's input leaves unset must keep Record's defaults. Small and Shared have no
// column here, so the "int32 negative limit" row shows only that the value is accepted.
struct Good {
  const char* name;
  const char* input;
  std::string text;
  int64_t num;
  bool on;
  std::vector<std::string> list;
};

// The error is searched for as a substring, so a row may leave out the position; rows that start
// with <t> also pin the line number.
struct Bad {
  const char* name;
  const char* input;
  const char* error;  // a part of the expected message
};

TEST(AgentIniRead, Table) {
  // Some rows traced: pre" x "post loses its quotes but keeps the blanks inside them, giving "pre
  // x post". In "a \t b   " the tab turns into a space and the trailing blanks go, leaving three
  // spaces between a and b. A list of a, then an empty value, then z ends as z alone.
  const Good good[] = {
      {"plain values", "[Main]\nText = hello world\nNum = -42\n", "hello world", -42, false, {}},
      {"names ignore case", "[main]\ntext=x\nNUM=+7\n", "x", 7, false, {}},
      {"bool true forms", "[Main]\nOn = yes\n", "", 0, true, {}},
      {"bool TRUE upper", "[Main]\nOn = TRUE\n", "", 0, true, {}},
      {"bool on", "[Main]\nOn = on\n", "", 0, true, {}},
      {"bool 1", "[Main]\nOn = 1\n", "", 0, true, {}},
      {"bool false after true", "[Main]\nOn = true\nOn = off\n", "", 0, false, {}},
      {"bool no", "[Main]\nOn\nOn = no\n", "", 0, false, {}},
      {"bool empty is false", "[Main]\nOn\nOn =\n", "", 0, false, {}},
      {"bare name sets bool", "[Main]\nOn ; switch\n", "", 0, true, {}},
      {"list repeats",
       "[Main]\nList = a\nList = b c\nlist = \"d;e\"\n",
       "",
       0,
       false,
       {"a", "b c", "d;e"}},
      {"empty value restarts list", "[Main]\nList = a\nList =\nList = z\n", "", 0, false, {"z"}},
      {"quotes keep blanks and comment signs",
       "[Main]\nText = \"  a ; b # c  \"\n",
       "  a ; b # c  ",
       0,
       false,
       {}},
      {"quoted part inside value", "[Main]\nText = pre\" x \"post\n", "pre x post", 0, false, {}},
      {"escapes", "[Main]\nText = \"q\\\"b\\\\n\\nt\\tb\\b\"\n", "q\"b\\n\nt\tb\b", 0, false, {}},
      {"escape outside quotes", "[Main]\nText = a\\\"b\n", "a\"b", 0, false, {}},
      {"continuation value", "[Main]\nText = one\\\ntwo\n", "onetwo", 0, false, {}},
      {"inner blanks kept, a tab as a space", "[Main]\nText = a \t b   \n", "a   b", 0, false, {}},
      {"comments and blank lines",
       "; top\n# also\n\n[Main] ; after header\n  Num = 3 # trailing\n",
       "",
       3,
       false,
       {}},
      {"CRLF lines", "[Main]\r\nText = v\r\nNum = 5\r\n", "v", 5, false, {}},
      {"byte-order mark", "\xEF\xBB\xBF[Main]\nNum = 1\n", "", 1, false, {}},
      {"repeated scalar keeps last", "[Main]\nNum = 1\nNum = 2\n", "", 2, false, {}},
      {"section reopened", "[Main]\nNum = 1\n[Other]\n[Main]\nText = t\n", "t", 1, false, {}},
      {"no final newline", "[Main]\nNum = 9", "", 9, false, {}},
      {"int64 limit", "[Main]\nNum = 9223372036854775807\n", "", INT64_MAX, false, {}},
      {"int32 negative limit", "[Main]\nSmall = -2147483648\n", "", 0, false, {}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.name);
    Record r;
    Error err = Read(c.input, schemaOf(r), "<t>");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.num, c.num);
    EXPECT_EQ(r.on, c.on);
    EXPECT_EQ(r.list, c.list);
  }
  const Bad bad[] = {
      {"bad bool", "[Main]\nOn = maybe\n",
       "<t>:2: invalid value for Main.On: \"maybe\" is not a boolean"},
      {"bare name for text", "[Main]\nText\n", "<t>:2: Main.Text needs a value"},
      {"bad escape", "[Main]\nText = a\\qb\n",
       "<t>:2: invalid escape sequence in value of Main.Text"},
      {"unterminated quote", "[Main]\nText = \"abc\n",
       "<t>:2: unterminated quote in value of Main.Text"},
      {"continuation line", "[Main]\nText = one \\\n  two\nNum = x\n",
       "<t>:4: invalid value for Main.Num: \"x\" is not an integer"},
      {"unknown section", "[Main]\nNum = 1\n[Nope]\n", "<t>:3: unknown section \"Nope\""},
      {"subsection refused", "[Main \"x\"]\n", "<t>:1: unknown section \"Main\" with a subsection"},
      {"unknown key", "[Other]\nNum = 1\n", "<t>:2: unknown key \"Num\" in section \"Other\""},
      {"key before section", "Num = 1\n", "<t>:1: key \"Num\" appears before any section"},
      {"bad header", "[Main\n", "<t>:1: syntax error in section header"},
      {"garbage line", "[Main]\n= 3\n", "<t>:2: syntax error"},
      {"text after header", "[Main] x\n", "<t>:1: unexpected text after the end of the line"},
      {"bad integer", "[Main]\nNum = 12abc\n",
       "<t>:2: invalid value for Main.Num: \"12abc\" is not an integer"},
      {"hex is not decimal", "[Main]\nNum = 0x10\n", "is not an integer"},
      {"empty integer", "[Main]\nNum =\n", "<t>:2: Main.Num has no value; expected an integer"},
      {"int64 overflow", "[Main]\nNum = 9223372036854775808\n",
       "<t>:2: invalid value for Main.Num: \"9223372036854775808\" is out of range for a 64-bit "
       "integer"},
      {"int32 overflow", "[Main]\nSmall = 2147483648\n", "is out of range for a 32-bit integer"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    Record r;
    Error err = Read(c.input, schemaOf(r), "<t>");
    // Without an error there is no message to search, so the test ends here instead of going on to
    // the next row.
    ASSERT_TRUE(err) << "no error";
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
}

// Covers the 32-bit and atomic targets, whose values the table above does not compare.
TEST(AgentIniRead, ReachesEveryKind) {
  Record r;
  ASSERT_FALSE(Read("[Main]\nSmall = -5\nShared = 77\n", schemaOf(r), "<t>"));
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.shared.load(), 77);
}

// Values of text keys can be secrets: no message may echo them.
TEST(AgentIniRead, ErrorsNeverEchoTextValues) {
  // The same text fails in four ways: an unclosed quote, an invalid escape, an unknown key, and a
  // backslash with nothing after it because the input ends there.
  const char* inputs[] = {
      "[Main]\nText = \"s3cr3t\n",
      "[Main]\nText = s3cr3t\\q\n",
      "[Main]\nTexx = s3cr3t\n",
      "[Main]\nText = s3cr3t\\",
  };
  for (const char* in : inputs) {
    Record r;
    Error err = Read(in, schemaOf(r), "<t>");
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();
  }
}

TEST(AgentIniRead, MissingFileNamesPath) {
  Record r;
  Error err = ReadFile("/nonexistent-dir/agent.conf", schemaOf(r));
  ASSERT_TRUE(err);
  // The part after the path is the system's text for ENOENT, so the failed open's own reason must
  // reach the message.
  EXPECT_EQ(err.Text(), "open /nonexistent-dir/agent.conf: No such file or directory");
}

}  // namespace
}  // namespace tarnwell::agent::ini
