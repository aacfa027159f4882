// libFuzzer target for the credential masking of the traffic log.
//
// Input: up to 8 bytes choosing the piece sizes, then a 0 byte, then header
// lines, a 0 byte and whatever follows the secret.  The stream built from it:
//   "GET / HTTP/1.1" CR LF <header lines, none empty> CR LF
//   "Authorization: Bearer " <key> <rest>
// is masked in pieces.  Checks, besides memory errors:
// - the key never appears in the masked output;
// - the pieces' outputs joined equal the whole stream masked at once;
// - an input without a request line passes unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transport/log_file.h"

namespace {

const std::string kKey = "test-key-not-a-real-key";

[[noreturn]] void Fail(const char* aWhat, const std::string& aStream, const std::string& aOut) {
  std::fprintf(stderr, "log_mask_fuzz: %s\nstream[%s]\noutput[%s]\n", aWhat, aStream.c_str(),
               aOut.c_str());
  std::abort();
}

// Header lines without empty ones, each ending in CR LF.
std::string HeaderLines(const std::string& aText) {
  std::string lines, line;
  for (size_t i = 0; i <= aText.size(); ++i) {
    if (i == aText.size() || aText[i] == '\n') {
      if (!line.empty()) lines += line + "\r\n";
      line.clear();
    } else if (aText[i] != '\r') {
      line += aText[i];
    }
  }
  return lines;
}

// The stream masked in pieces whose sizes cycle through aSizes.
std::string MaskInPieces(const std::string& aStream, const std::string& aSizes) {
  wpk::TwpkLogHeaderMask mask;
  std::string out;
  size_t pos = 0, turn = 0;
  while (pos < aStream.size()) {
    const size_t size =
        aSizes.empty() ? aStream.size() : 1 + static_cast<uint8_t>(aSizes[turn % aSizes.size()]) % 24;
    const size_t n = std::min(size, aStream.size() - pos);
    const auto* p = reinterpret_cast<const uint8_t*>(aStream.data() + pos);
    if (turn % 2 == 0) {
      const wpk::TBytes piece(p, p + n);
      wpk::TBytes scratch;
      const wpk::TBytes& shown = mask.Apply(piece, scratch);
      out.append(shown.begin(), shown.end());
    } else {
      const wpk::TBytes shown = mask.Apply(p, n);
      out.append(shown.begin(), shown.end());
    }
    pos += n;
    ++turn;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  const size_t first = input.find('\0');
  if (first == std::string::npos || first > 8) return 0;
  const std::string sizes = input.substr(0, first);
  const size_t second = input.find('\0', first + 1);
  const std::string headers =
      input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const std::string rest = second == std::string::npos ? std::string() : input.substr(second + 1);
  const std::string lines = HeaderLines(headers);
  if (lines.find(kKey) != std::string::npos || rest.find(kKey) != std::string::npos) return 0;

  const std::string stream = "GET / HTTP/1.1\r\n" + lines +
                             "Authorization: Bearer " + kKey + rest;
  const std::string pieces = MaskInPieces(stream, sizes);
  if (pieces.find(kKey) != std::string::npos) Fail("the key passed unmasked", stream, pieces);
  const std::string whole = wpk::TwpkLogHeaderMask::MaskText(stream);
  if (whole.find(kKey) != std::string::npos) Fail("the key passed unmasked (whole)", stream, whole);
  if (pieces != whole) Fail("pieces masked differently from the whole", stream, pieces + "\n" + whole);

  // The fuzz data as a stream of its own: masked the same in pieces, and
  // unchanged unless it starts like a request.
  const std::string raw = MaskInPieces(input, sizes);
  if (raw != wpk::TwpkLogHeaderMask::MaskText(input))
    Fail("pieces masked differently from the whole", input, raw);
  if (!input.empty() && !(input[0] >= 'A' && input[0] <= 'Z') && raw != input)
    Fail("a stream without a request line was changed", input, raw);
  return 0;
}
