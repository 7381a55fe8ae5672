/*
 * Runs short INI texts through Read and checks what lands in a Record or what the returned error
 * says. schemaOf binds section and key names to the addresses of one Record's fields, so a
 * successful Read shows its result there and the tests compare the fields afterwards. The name
 * "<t>" handed to Read stands where a file name would, and comes back at the front of messages as
 * "<t>:line:". Nearly every case starts from a fresh Record, because the expectations count on the
 * default values of keys the input leaves out.
 */
#include "agent/conf/ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::agent::ini {
namespace {

// Holds one target for each value type the tests bind. The atomic member makes the struct
// non-copyable, so it is passed by reference and built anew for each table row.
struct Record {
  std::string text;
  int64_t num = 0;
  int32_t small = 0;
  std::atomic<int64_t> shared{0};
  bool on = false;
  std::vector<std::string> list;
};

// The schema keeps pointers into r, so r must stay alive and in place until Read has returned.
Schema schemaOf(Record& r) {
  Schema s;
  s.Add("Main")
      .Field("Text", &r.text)
      .Field("Num", &r.num)
      .Field("Small", &r.small)
      .Field("Shared", &r.shared)
      .Field("On", &r.on)
      .Field("List", &r.list);
  // A section without keys: naming it is accepted, as in "section reopened", while a key inside
  // it, such as Num, is refused as unknown.
  s.Add("Other");
  return s;
}

// The expected state of a Record after a successful read. Small and Shared have no column here;
// ReachesEveryKind reads those two back.
struct Good {
  const char* name;
  const char* input;
  std::string text;
  int64_t num;
  bool on;
  std::vector<std::string> list;
};

struct Bad {
  const char* name;
  const char* input;
  const char* error;  // a part of the expected message
};

TEST(AgentIniRead, Table) {
  // Rows that expect On to be false first switch it on, since false is also the default and would
  // prove nothing by itself. In the list row, "List =" drops the earlier "a", so only "z" is left.
  // In the tab row, blank, tab and blank between a and b become three spaces, while the blanks at
  // the end of the line are dropped.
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
    // Made inside the loop so that no value of an earlier row can satisfy a later one.
    Record r;
    Error err = Read(c.input, schemaOf(r), "<t>");
    // A fatal assertion leaves the whole test, so one row that fails to read also keeps the later
    // rows and the bad table from running; the EXPECT checks below let the loop go on.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.num, c.num);
    EXPECT_EQ(r.on, c.on);
    EXPECT_EQ(r.list, c.list);
  }
  const Bad bad[] = {
      {"bad bool", "[Main]\nOn = maybe\n",
       "<t>:2: invalid value for Main.On: not a boolean (true, yes, on, 1, false, no, off or 0)"},
      {"bare name for text", "[Main]\nText\n", "<t>:2: Main.Text needs a value"},
      {"bad escape", "[Main]\nText = a\\qb\n",
       "<t>:2: invalid escape sequence in value of Main.Text"},
      {"unterminated quote", "[Main]\nText = \"abc\n",
       "<t>:2: unterminated quote in value of Main.Text"},
      {"continuation line", "[Main]\nText = one \\\n  two\nNum = x\n",
       "<t>:4: invalid value for Main.Num: not an integer"},
      {"unknown section", "[Main]\nNum = 1\n[Nope]\n", "<t>:3: unknown section \"Nope\""},
      {"subsection refused", "[Main \"x\"]\n", "<t>:1: unknown section \"Main\" with a subsection"},
      {"unknown key", "[Other]\nNum = 1\n", "<t>:2: unknown key \"Num\" in section \"Other\""},
      {"key before section", "Num = 1\n", "<t>:1: key \"Num\" appears before any section"},
      {"bad header", "[Main\n", "<t>:1: syntax error in section header"},
      {"garbage line", "[Main]\n= 3\n", "<t>:2: syntax error"},
      {"text after header", "[Main] x\n", "<t>:1: unexpected text after the end of the line"},
      {"bad integer", "[Main]\nNum = 12abc\n", "<t>:2: invalid value for Main.Num: not an integer"},
      {"hex is not decimal", "[Main]\nNum = 0x10\n", "not an integer"},
      {"sign after a sign", "[Main]\nNum = +-5\n",
       "<t>:2: invalid value for Main.Num: not an integer"},
      {"minus then plus", "[Main]\nNum = -+5\n",
       "<t>:2: invalid value for Main.Num: not an integer"},
      {"two plus signs", "[Main]\nSmall = ++5\n",
       "<t>:2: invalid value for Main.Small: not an integer"},
      {"a sign alone", "[Main]\nNum = +\n", "<t>:2: invalid value for Main.Num: not an integer"},
      {"empty integer", "[Main]\nNum =\n", "<t>:2: Main.Num has no value; expected an integer"},
      {"int64 overflow", "[Main]\nNum = 9223372036854775808\n",
       "<t>:2: invalid value for Main.Num: out of range for a 64-bit integer"},
      {"int32 overflow", "[Main]\nSmall = 2147483648\n",
       "<t>:2: invalid value for Main.Small: out of range for a 32-bit integer"},
      {"unknown bare switch", "[Main]\nVerbose\n",
       "<t>:2: unknown key \"Verbose\" in section \"Main\""},
      {"word before a section", "Num\n", "<t>:1: key \"Num\" appears before any section"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    Record r;
    Error err = Read(c.input, schemaOf(r), "<t>");
    ASSERT_TRUE(err) << "no error";
    // A substring match, so a row may give just the telling part, as the hex row does.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
}

TEST(AgentIniRead, ReachesEveryKind) {
  Record r;
  ASSERT_FALSE(Read("[Main]\nSmall = -5\nShared = 77\n", schemaOf(r), "<t>"));
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.shared.load(), 77);
}

// Values can be secrets, also those of keys that take numbers or switches (a secret written
// under the wrong key), and a value pasted on a line of its own: no message may echo them. The
// messages name the file, the line, the section and the key.
TEST(AgentIniRead, ErrorsNeverEchoValues) {
  // Unlike Bad, the text here must match in full, so anything added to a message fails the case. A
  // mistyped key with a value, such as Texx, is still named, but a bare word like AKIAs3cr3t9 or a
  // very long name before "=" is not, as it may itself be the secret.
  struct Case {
    const char* input;
    const char* error;  // the whole message
  } cases[] = {
      {"[Main]\nText = \"s3cr3t\n", "<t>:2: unterminated quote in value of Main.Text"},
      {"[Main]\nText = s3cr3t\\q\n", "<t>:2: invalid escape sequence in value of Main.Text"},
      {"[Main]\nTexx = s3cr3t\n", "<t>:2: unknown key \"Texx\" in section \"Main\""},
      {"[Main]\nText = s3cr3t\\", "<t>:2: backslash at the end of the file in value of Main.Text"},
      {"[Main]\nNum = s3cr3t\n", "<t>:2: invalid value for Main.Num: not an integer"},
      {"[Main]\nNum = 1s3cr3t\n", "<t>:2: invalid value for Main.Num: not an integer"},
      {"[Main]\nSmall = 99999999999999999999999\n",
       "<t>:2: invalid value for Main.Small: out of range for a 32-bit integer"},
      {"[Main]\nOn = s3cr3t\n",
       "<t>:2: invalid value for Main.On: not a boolean (true, yes, on, 1, false, no, off or 0)"},
      {"[Main]\nAKIAs3cr3t9\n",
       "<t>:2: syntax error in section \"Main\": not a \"name = value\" line of a known key"},
      {"[Main]\ns3cr3t/x+y\n",
       "<t>:2: syntax error in section \"Main\": not a \"name = value\" line of a known key"},
      {"s3cr3t-x.y\n[Main]\n", "<t>:1: syntax error: a line before any section header"},
      {"[Main]\nText = a\n"
       "s3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3ts3cr3t = x\n",
       "<t>:3: syntax error in section \"Main\": not a \"name = value\" line of a known key"},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = Read(c.input, schemaOf(r), "<t>");
    ASSERT_TRUE(err) << c.input;
    // This comparison alone guards the row of nines, whose input does not contain the marker
    // searched for below.
    EXPECT_EQ(err.Text(), c.error) << c.input;
    EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();
  }
}

// A file that ends in a backslash and a carriage return: the reader must stop at the end of the
// text and not take what lies beyond it (here a line end and more keys) for a continuation.
TEST(AgentIniRead, BackslashAndCarriageReturnAtTheEnd) {
  const std::string buffer = "[Main]\r\nText = a\\\r\nNum = 5\r\n";
  // The view shares the buffer's storage. The backslash is at index 16, so the view is 18 bytes
  // long and ends with the carriage return; the line feed and "Num = 5" follow directly in
  // readable memory, where a reader running past the end would find them.
  const std::string_view text = std::string_view(buffer).substr(0, buffer.find("\\\r") + 2);
  ASSERT_EQ(text.back(), '\r');
  Record r;
  Error err = Read(text, schemaOf(r), "<t>");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "<t>:2: backslash at the end of the file in value of Main.Text");
  // Would be 5 had the reader gone on past the end of the view.
  EXPECT_EQ(r.num, 0);
  // A heap copy of exactly that size, for sanitizer builds that would see a read beyond it.
  std::unique_ptr<char[]> exact(new char[text.size()]);
  // No terminating zero is copied, so Read has to go by the length of the view.
  std::memcpy(exact.get(), text.data(), text.size());
  EXPECT_TRUE(Read(std::string_view(exact.get(), text.size()), schemaOf(r), "<t>"));
  // The same continuation inside the file joins the lines.
  Record whole;
  // Backslash, carriage return and line feed vanish together; a carriage return left behind would
  // give "a\rb" instead of "ab".
  ASSERT_FALSE(Read("[Main]\r\nText = a\\\r\nb\r\n", schemaOf(whole), "<t>"));
  EXPECT_EQ(whole.text, "ab");
}

// A file that cannot be opened has no line to point at, so the message consists of the operation,
// the path and the system's error text.
TEST(AgentIniRead, MissingFileNamesPath) {
  Record r;
  Error err = ReadFile("/nonexistent-dir/agent.conf", schemaOf(r));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open /nonexistent-dir/agent.conf: No such file or directory");
}

}  // namespace
}  // namespace tarnwell::agent::ini
