#include "base/string_list.h"

#include <gtest/gtest.h>

namespace wpk {
namespace {

std::vector<std::string> ItemsOf(const TwpkStringList& L) { return L.Items(); }

TEST(StringList, AddDeleteIndexOfIgnoreCase) {
  TwpkStringList l;
  EXPECT_EQ(l.Add("Alpha"), 0);
  EXPECT_EQ(l.Add("beta"), 1);
  EXPECT_EQ(l.IndexOf("ALPHA"), 0);
  EXPECT_EQ(l.IndexOf("Beta"), 1);
  EXPECT_EQ(l.IndexOf("gamma"), -1);
  l.Insert(1, "mid");
  EXPECT_EQ(ItemsOf(l), (std::vector<std::string>{"Alpha", "mid", "beta"}));
  l.Delete(0);
  EXPECT_EQ(l.Strings(0), "mid");
  EXPECT_THROW(l.Delete(2), EwpkListError);
  EXPECT_THROW(l.Strings(-1), EwpkListError);
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(StringList, NameValueAccess) {
  TwpkStringList l;
  l.Add("Host=example.com");
  l.Add("plain line");
  l.Add("Key=a=b");
  EXPECT_EQ(l.Names(0), "Host");
  EXPECT_EQ(l.Names(1), "");
  EXPECT_EQ(l.Values("host"), "example.com");
  EXPECT_EQ(l.Values("KEY"), "a=b");  // value keeps later separators
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.IndexOfName("key"), 2);
  EXPECT_EQ(l.IndexOfName("plain line"), -1);

  l.SetValues("host", "other.org");
  EXPECT_EQ(l.Strings(0), "host=other.org");
  l.SetValues("New", "1");
  EXPECT_EQ(l.Strings(3), "New=1");
  l.SetValues("Key", "");  // empty value deletes the item
  EXPECT_EQ(l.IndexOfName("Key"), -1);
  EXPECT_EQ(l.Count(), 3);
}

TEST(StringList, TextJoinsWithCrLfAndSplitsAtLineBreaks) {
  TwpkStringList l;
  l.Add("GET / HTTP/1.1");
  l.Add("Host: h");
  EXPECT_EQ(l.Text(), "GET / HTTP/1.1\r\nHost: h");

  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"a\rb", {"a\rb"}}};
  for (const auto& [text, items] : cases) {
    l.SetText(text);
    EXPECT_EQ(ItemsOf(l), items) << text;
  }
}

struct DelimitedCase {
  const char* text;
  std::vector<std::string> items;
};

TEST(StringList, DelimitedTextNonStrictSplitsAtBlanksAndHonoursQuotes) {
  const DelimitedCase cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a b, c", {"a", "b", "c"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"", {}}};
  TwpkStringList l;
  EXPECT_FALSE(l.StrictDelimiter());
  for (const DelimitedCase& c : cases) {
    l.SetDelimitedText(c.text);
    EXPECT_EQ(ItemsOf(l), c.items) << c.text;
  }
  l.Clear();
  l.Add("a b");
  l.Add("c,d");
  l.Add("e\"f");
  l.Add("plain");
  EXPECT_EQ(l.DelimitedText(), "\"a b\",\"c,d\",\"e\"\"f\",plain");
  const std::string text = l.DelimitedText();
  TwpkStringList back;
  back.SetDelimitedText(text);
  EXPECT_EQ(ItemsOf(back), ItemsOf(l));
}

TEST(DelimitedStringList, StrictCommaKeepsBlanksInItems) {
  TwpkDelimitedStringList l;
  EXPECT_EQ(l.Delimiter(), ',');
  EXPECT_TRUE(l.StrictDelimiter());
  const DelimitedCase cases[] = {
      {"chat, superchat", {"chat", " superchat"}},
      {"permessage-deflate; client_max_window_bits,x-webkit-deflate-frame",
       {"permessage-deflate; client_max_window_bits", "x-webkit-deflate-frame"}},
      {" a\t,b ", {" a\t", "b "}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"one", {"one"}},
      {",", {"", ""}}};
  for (const DelimitedCase& c : cases) {
    l.SetDelimitedText(c.text);
    EXPECT_EQ(ItemsOf(l), c.items) << c.text;
  }
  l.Clear();
  l.Add("a b");
  l.Add("c,d");
  EXPECT_EQ(l.DelimitedText(), "a b,\"c,d\"");  // blanks need no quotes when strict
  EXPECT_EQ(l.IndexOf("A B"), 0);
}

TEST(DelimitedStringList, DelimiterCanChange) {
  TwpkDelimitedStringList l;
  l.SetDelimiter(':');
  l.SetDelimitedText("host1:80:tls on");
  EXPECT_EQ(ItemsOf(l), (std::vector<std::string>{"host1", "80", "tls on"}));
  EXPECT_EQ(l.DelimitedText(), "host1:80:tls on");
}

TEST(StringList, AssignCopiesItemsOnly) {
  TwpkStringList a;
  a.Add("x");
  a.Add("y");
  TwpkDelimitedStringList b;
  b.Add("old");
  b.Assign(a);
  EXPECT_EQ(ItemsOf(b), ItemsOf(a));
  EXPECT_TRUE(b.StrictDelimiter());
  b.AddStrings(b);
  EXPECT_EQ(b.Count(), 4);
}

}  // namespace
}  // namespace wpk
