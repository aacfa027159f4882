// libFuzzer target for the JSON reader and writer.
//
// Reads arbitrary text, writes it back and reads that again.  Besides memory
// errors (run with address and undefined-behaviour sanitizers) it checks:
// - Read raises nothing but EwpkRangeError;
// - written text reads again without any error, and after one such round
//   the written form no longer changes;
// - an escaped text stands unchanged as a string body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exceptions.h"
#include "json/json.h"

namespace {

[[noreturn]] void Fail(const char* aWhat, const std::string& aDetail) {
  std::fprintf(stderr, "json_fuzz: %s\n%s\n", aWhat, aDetail.c_str());
  std::abort();
}

std::string Rewrite(const std::string& aText, bool aMayRaise) {
  wpk::TwpkJSON doc;
  try {
    doc.Read(aText);
  } catch (const wpk::EwpkRangeError& e) {
    if (!aMayRaise) Fail("written text raised a range error", aText + "\n" + e.what());
  }
  return doc.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string input(reinterpret_cast<const char*>(aData), aSize);

  const std::string once = Rewrite(input, true);
  const std::string twice = Rewrite(once, false);
  const std::string thrice = Rewrite(twice, false);
  if (thrice != twice) Fail("written form does not settle", input + "\n" + twice + "\n" + thrice);

  const std::string escaped = wpk::TwpkJSON::EscapeJSONText(input);
  wpk::TwpkJSON doc;
  doc.Read("{\"a\":\"" + escaped + "\"}");
  const auto item = doc.GetNode("a");
  if (!item || item->Value() != escaped) Fail("escaped text does not read back", escaped);
  return 0;
}
