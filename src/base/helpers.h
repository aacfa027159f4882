// Shared byte, string and encoding helpers: Base64, hexadecimal, UTF-8,
// JSON string escapes, digests, identifiers, tick counts and URL splitting.
// Text is UTF-8 in std::string; bytes are TBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"

namespace wpk {

// using TBytes = std::vector<uint8_t>;   (declared in base/streams.h)

// Malformed escape in wpkJSONUnescape.
WPK_DECLARE_EXCEPTION(EwpkJSONUnescapeError, EwpkException);

// ---- Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) ----

// Base64 of the text's bytes: UTF-8 when aUTF8, otherwise single bytes
// (Latin-1: code points up to U+00FF become one byte, others '?').
std::string wpkEncodeBase64(const std::string& AString, bool aUTF8 = false);
std::string wpkEncodeBase64Bytes(const void* aData, size_t aCount);
std::string wpkEncodeBase64Bytes(const TBytes& aBytes);
// Moves the stream to 0 and encodes its whole content (position ends at the end).
std::string wpkStreamToBase64(TwpkStream& aStream);
// base64url without padding ('-' and '_', no trailing '=').
std::string wpkEncodeBase64URL(const TBytes& ABytes);
// Decoding.  Line breaks and blanks are skipped, missing padding is accepted,
// anything else invalid raises EwpkConvertError.  The text form returns the
// decoded bytes as they are (UTF-8 when the source was UTF-8).
TBytes wpkDecodeBase64Bytes(const std::string& S);
std::string wpkDecodeBase64(const std::string& S);
// Accepts both alphabets, with or without padding.
TBytes wpkDecodeBase64URL(const std::string& S);

// ---- Hexadecimal ----

// Two upper-case digits per byte, no separators.
std::string wpkBytesToHex(const TBytes& ABytes);
std::string wpkBytesToHex(const void* aData, size_t aCount);
// Each pair of characters is one byte (either case); a trailing odd character
// is ignored; a pair that is not hexadecimal raises EwpkConvertError.
TBytes wpkHexToBytes(const std::string& S);
// One character per byte: code point = byte value (UTF-8 encoded, so bytes
// below 0x80 give the same single byte).
std::string wpkHexToString(const std::string& S);
// Base64 of the bytes written as hexadecimal pairs in S.
std::string wpkHexToBase64(const std::string& S);

// ---- UTF-8 and other text conversions ----

// Invalid UTF-8 sequences become U+FFFD.
std::string wpkBytesToUTF8String(const TBytes& ABytes);
std::string wpkBytesToUTF8String(const void* aData, size_t aCount);
TBytes wpkUTF8StringToBytes(const std::string& S);
// The whole content of a stream decoded as UTF-8; the position is kept.
std::string wpkStreamToUTF8String(TwpkStream& aStream);
// True when S is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool wpkIsValidUTF8(const std::string& S);
// UTF-16 code units (invalid UTF-8 becomes U+FFFD) and back (a lone surrogate becomes U+FFFD).
std::u16string wpkUTF8ToUTF16(const std::string& S);
std::string wpkUTF16ToUTF8(const std::u16string& S);
// Single-byte Latin-1: code points up to U+00FF become one byte, others '?'.
std::string wpkUTF8ToLatin1(const std::string& S);
std::string wpkLatin1ToUTF8(const std::string& S);
// Appends one code point as UTF-8 (surrogates and values above U+10FFFF give U+FFFD).
void wpkAppendUTF8(std::string& aTarget, char32_t aCodePoint);

// ---- Bytes and streams ----

// Appends aSource to the end of aTarget.
void wpkAppendBytes(const TBytes& aSource, TBytes& aTarget);
void wpkAppendBytes(const void* aSource, size_t aCount, TBytes& aTarget);
// Copies aCount bytes only when aCount > 0 (the regions may overlap).
void wpkMove(const void* aSource, void* aDest, int64_t aCount);
// Keeps only the last aCount bytes of the stream: they move to the start and
// the size becomes aCount; the position is then at the new end.  Nothing
// happens when the stream is not larger than aCount.
void wpkKeepStreamTail(TwpkMemoryStream& aStream, int64_t aCount);

// ---- Text ----

// Upper case of letters (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
std::string wpkUpperCase(const std::string& S);
std::string wpkLowerCase(const std::string& S);
// Equal ignoring letter case.
bool wpkSameText(const std::string& A, const std::string& B);
// aSubText occurs in S, ignoring letter case.
bool wpkContainsText(const std::string& S, const std::string& aSubText);
// File-name style wildcard match ignoring case: '*' any run, '?' one
// character, [abc] / [a-z] / [!a-z] sets.
bool wpkMatchesMask(const std::string& S, const std::string& aMask);
// Replaces every occurrence, case-sensitively (an empty aOld changes nothing).
std::string wpkReplaceAll(const std::string& S, const std::string& aOld, const std::string& aNew);

// ---- JSON strings ----

// Decodes the escapes of a JSON string body: \" \\ \/ \b \f \n \r \t and
// \uXXXX (surrogate pairs join into one character, a lone surrogate becomes
// U+FFFD); R, N and T in upper case are accepted for CR, LF and tab.
// Raises EwpkJSONUnescapeError "Unexpected end of string" for a trailing
// backslash and "Invalid code at position %d" (1-based position of the
// backslash in UTF-16 units) for any other escape.
std::string wpkJSONUnescape(const std::string& S);
// Escapes b t n f r " / and backslash; any other UTF-16 unit below 32 or
// above 126 becomes \u and four upper-case hexadecimal digits.
std::string wpkJSONEscape(const std::string& S);

// ---- Digests ----

// SHA-1 is computed here (sha1.cpp), the others by OpenSSL's EVP.
TBytes wpkSHA1(const std::string& S);
TBytes wpkSHA1(const TBytes& ABytes);
std::string wpkSHA1Hex(const std::string& S);  // upper-case hexadecimal
// Raise EwpkException "SHA256 hashing is not available!" (384, 512 alike)
// when the crypto library lacks the digest.
TBytes wpkSHA256(const TBytes& ABytes);
TBytes wpkSHA384(const TBytes& ABytes);
TBytes wpkSHA512(const TBytes& ABytes);
// MD5 of the bytes given as hexadecimal text, as upper-case hexadecimal.
std::string wpkMD5Hex(const std::string& aHex);
TBytes wpkMD5(const TBytes& ABytes);

// ---- Identifiers, time, files ----

// Fills aOut with aCount bytes from the system's cryptographic generator
// (getrandom, falling back to OpenSSL's); EwpkException "The random
// generator failed" when neither gives any.
void wpkRandomBytes(void* aOut, size_t aCount);
// 32 upper-case hexadecimal digits of a random (version 4) GUID.
std::string wpkNewGuid();
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t wpkGetTickCount();
// aNow - aStart modulo 2^32: correct across one wrap of the counter.
uint32_t wpkGetTickDiff(uint32_t aStart, uint32_t aNow);
// Unix seconds in decimal, optionally followed by the three millisecond digits.
std::string wpkDateTimeToUnix(std::chrono::system_clock::time_point aTime,
                              bool aMilliseconds = false);
// Folder of the running executable, with a trailing '/'.
std::string wpkGetApplicationPath();

// ---- URLs ----

// Splits scheme://[user@]host[:port][/path][?query][#fragment].  Backslashes
// before the query become '/'; the user information and fragment are
// dropped; "[v6]:port" gives the bare IPv6 address; an empty path gives "/".
void wpkSplitURL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                 std::string& aPort, std::string& aPath, std::string& aQuery);

}  // namespace wpk
