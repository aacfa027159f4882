// The incremental UTF-8 test: a text cut anywhere is accepted exactly when
// the whole is well-formed, and a bad text is refused at the first byte
// after which it can no longer be well-formed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8_internal.h"
#include "base/utf8_validator.h"

using namespace wpk;

namespace {

using TBytes = std::vector<uint8_t>;

TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }

// Feeds the pieces; returns the index of the piece that was refused, or -1.
int FeedPieces(TwpkUTF8Validator& aValidator, const TBytes& aBytes,
               const std::vector<size_t>& aCuts) {
  size_t start = 0;
  for (size_t k = 0; k <= aCuts.size(); ++k) {
    const size_t end = k < aCuts.size() ? aCuts[k] : aBytes.size();
    if (!aValidator.Feed(aBytes.data() + start, end - start)) return static_cast<int>(k);
    start = end;
  }
  return -1;
}

// Boundary code points of every sequence length.
const std::vector<std::string> kValidSequences = {
    "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xED\x9F\xBF",
    "\xEE\x80\x80",     "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF",
    "\xF4\x8F\xBF\xBF",
};

TEST(UTF8Validator, EverySplitOfValidSequencesIsAccepted) {
  for (const std::string& sequence : kValidSequences) {
    const TBytes text = B("a" + sequence + "b" + sequence);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      for (size_t second = cut; second <= text.size(); ++second) {
        TwpkUTF8Validator v;
        EXPECT_EQ(FeedPieces(v, text, {cut, second}), -1) << "cuts " << cut << "," << second;
        EXPECT_TRUE(v.Finish(false));
      }
    }
    // One byte at a time; the text is open after each cut inside a sequence.
    TwpkUTF8Validator v;
    for (size_t i = 0; i < text.size(); ++i) ASSERT_TRUE(v.Feed(&text[i], 1)) << "byte " << i;
    EXPECT_TRUE(v.Finish(false));
    TwpkUTF8Validator open;
    ASSERT_TRUE(open.Feed(text.data(), 2));  // "a" and a lead byte
    EXPECT_FALSE(open.Finish(false));
  }
}

TEST(UTF8Validator, InvalidTextIsRefusedAtTheFirstImpossibleByte) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    size_t FirstBad;  // index of the byte whose arrival makes the text invalid
  };
  const std::vector<TCase> cases = {
      {"overlong two-byte lead C0", "a\xC0\x80", 1},
      {"overlong two-byte lead C1", "\xC1\xBF", 0},
      {"overlong three-byte form", "\xE0\x80\x80", 1},
      {"overlong three-byte form, high end", "\xE0\x9F\xBF", 1},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 1},
      {"surrogate", "ab\xED\xA0\x80", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
      {"lead F5", "\xF5\x80", 0},
      {"lead FF", "x\xFF", 1},
      {"stray continuation", "\x80", 0},
      {"continuation after a complete sequence", "\xC3\xA9\xA9", 2},
      {"sequence cut by ASCII", "\xE2\x82" "A", 2},
      {"sequence cut by a new lead", "\xF0\x9F\xC3\xA9", 2},
      {"four-byte sequence with a bad last byte", "\xF0\x9F\x98\x41", 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes bytes = B(c.Bytes);
    // Byte by byte: accepted up to the bad one, refused there and afterwards.
    TwpkUTF8Validator v;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool accepted = v.Feed(&bytes[i], 1);
      EXPECT_EQ(accepted, i < c.FirstBad) << "byte " << i;
    }
    EXPECT_FALSE(v.Valid());
    EXPECT_FALSE(v.Finish(true));
    // In one piece, and in a piece ending at the bad byte.
    TwpkUTF8Validator whole;
    EXPECT_FALSE(whole.Feed(bytes.data(), bytes.size()));
    TwpkUTF8Validator prefix;
    EXPECT_TRUE(prefix.Feed(bytes.data(), c.FirstBad));
    EXPECT_FALSE(prefix.Feed(bytes.data() + c.FirstBad, 1));
  }
}

TEST(UTF8Validator, OpenEndAndTheTrailingF4Rule) {
  struct TCase {
    std::string Bytes;
    bool Plain, WithF4;  // Finish(false), Finish(true)
  };
  const std::vector<TCase> cases = {
      {"", true, true},
      {"abc", true, true},
      {"abc\xF4", false, true},
      {"\xF4", false, true},
      {"abc\xF4\x8F", false, false},
      {"abc\xE2\x82", false, false},
      {"abc\xF0", false, false},
  };
  for (const TCase& c : cases) {
    const TBytes bytes = B(c.Bytes);
    TwpkUTF8Validator v;
    ASSERT_TRUE(v.Feed(bytes.data(), bytes.size())) << c.Bytes;
    EXPECT_EQ(v.Finish(false), c.Plain) << c.Bytes;
    EXPECT_EQ(v.Finish(true), c.WithF4) << c.Bytes;
  }
  TwpkUTF8Validator v;
  ASSERT_FALSE(v.Feed(B("\xC0").data(), 1));
  v.Reset();
  EXPECT_TRUE(v.Valid());
  EXPECT_TRUE(v.Feed(B("ok").data(), 2));
}

// Long random texts (the block path) cut at random places agree with the
// whole-text test, valid or not.
TEST(UTF8Validator, RandomPiecesAgreeWithTheWholeTextTest) {
  std::mt19937 random(20250513);
  const std::vector<std::string> atoms = {"a", "Hello, world. ", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"};
  const std::vector<std::string> faults = {"\xC0", "\xED\xA0\x80", "\xF4\x90", "\x80", "\xF5",
                                           "\xE2\x82"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t length = 1 + random() % 600;
    while (text.size() < length) text += atoms[random() % atoms.size()];
    if (round % 2 == 1) text.insert(random() % (text.size() + 1), faults[random() % faults.size()]);
    const TBytes bytes = B(text);
    const bool expected = detail::IsValidUTF8Scalar(bytes.data(), bytes.size());
    std::vector<size_t> cuts;
    for (size_t at = 0; at < bytes.size(); at += 1 + random() % 97) cuts.push_back(at);
    TwpkUTF8Validator v;
    const bool fed = FeedPieces(v, bytes, cuts) == -1;
    EXPECT_EQ(fed && v.Finish(false), expected) << "round " << round;
  }
}

}  // namespace
