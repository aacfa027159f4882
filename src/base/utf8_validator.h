// Incremental UTF-8 test: a text that arrives in pieces (frames, reads) is
// checked piece by piece, and refused at the first byte after which it can
// no longer be well-formed UTF-8.  A sequence cut at the end of a piece is
// kept as state until the next piece proves it right or wrong.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wpk {

class TwpkUTF8Validator {
public:
  // Checks the next bytes of the text.  False once the bytes so far cannot
  // begin well-formed UTF-8 (every later call then returns false as well).
  bool Feed(const uint8_t* aData, size_t aCount);
  // The text has ended: true when it is well-formed as a whole, i.e. no
  // sequence is left open.  With aAcceptTrailingF4 a single 0xF4 as the
  // very last byte is accepted too.
  bool Finish(bool aAcceptTrailingF4) const;
  // Whether nothing invalid has been seen so far.
  bool Valid() const { return !FFailed; }
  // Back to the start of a new text.
  void Reset() { *this = TwpkUTF8Validator(); }

private:
  // Checks one byte of an open sequence; false when it cannot continue it.
  bool Continue(uint8_t aByte);

  uint8_t FLead = 0;     // lead byte of the open sequence (0: none open)
  uint8_t FHave = 0;     // bytes of the open sequence seen, lead included
  uint8_t FNeed = 0;     // length of the open sequence
  bool FFailed = false;
};

}  // namespace wpk
