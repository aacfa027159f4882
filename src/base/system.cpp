// Digests, identifiers, clocks and the executable's folder.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/helpers.h"

namespace wpk {

namespace {

// Digest of aData with the named algorithm; EwpkException aUnavailable when
// the crypto library cannot provide or run it.
TBytes Digest(const char* aName, const void* aData, size_t aCount, const char* aUnavailable) {
  // The fetched algorithm and the context are each held by a unique_ptr with its free function, so
  // both are released on every path, including the throw below.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, aName, nullptr),
                                                     &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Sized for the largest digest the library can produce, then cut to the length the final step
  // reports, e.g. 32 bytes for SHA256 or 16 for MD5.
  TBytes result(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), aData, aCount) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), result.data(), &length) != 1)
    throw EwpkException(aUnavailable);
  result.resize(length);
  return result;
}

}  // namespace

TBytes wpkSHA256(const TBytes& ABytes) {
  return Digest("SHA256", ABytes.data(), ABytes.size(), "SHA256 hashing is not available!");
}

TBytes wpkSHA384(const TBytes& ABytes) {
  return Digest("SHA384", ABytes.data(), ABytes.size(), "SHA384 hashing is not available!");
}

TBytes wpkSHA512(const TBytes& ABytes) {
  return Digest("SHA512", ABytes.data(), ABytes.size(), "SHA512 hashing is not available!");
}

TBytes wpkMD5(const TBytes& ABytes) {
  return Digest("MD5", ABytes.data(), ABytes.size(), "MD5 hashing is not available!");
}

// The argument is hex text: it is turned into bytes before hashing, and the digest comes back as
// hex.
std::string wpkMD5Hex(const std::string& aHex) { return wpkBytesToHex(wpkMD5(wpkHexToBytes(aHex))); }

void wpkRandomBytes(void* aOut, size_t aCount) {
  auto* out = static_cast<uint8_t*>(aOut);
  // getrandom may fill less than asked or be interrupted by a signal, so the loop moves past what
  // was written and retries on EINTR until every byte is filled.
  while (aCount > 0) {
    const ssize_t n = ::getrandom(out, aCount, 0);
    if (n > 0) {
      out += n;
      aCount -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (a very old kernel or a sandbox): the crypto library's
      // generator, which has its own ways to the system's entropy.
      if (aCount > size_t(INT_MAX) || RAND_bytes(out, static_cast<int>(aCount)) != 1)
        throw EwpkException("The random generator failed");
      // Reached only once RAND_bytes has filled the unfilled rest; bytes from earlier getrandom
      // calls stay as they are.
      return;
    }
  }
}

std::string wpkNewGuid() {
  uint8_t bytes[16];
  wpkRandomBytes(bytes, sizeof bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return wpkBytesToHex(bytes, sizeof bytes);
}

uint32_t wpkGetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Milliseconds of the steady clock cut to 32 bits, so the value wraps about every 49.7 days;
  // compare ticks through wpkGetTickDiff.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Unsigned subtraction stays right across one wrap: start 0xFFFFFFF0 and now 0x10 give 0x20, i.e.
// 32 ms.
uint32_t wpkGetTickDiff(uint32_t aStart, uint32_t aNow) { return aNow - aStart; }

std::string wpkDateTimeToUnix(std::chrono::system_clock::time_point aTime, bool aMilliseconds) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // For -1500 ms, / and % give -1 and -500; the fix-up makes that -2 s plus 500 ms, printed as
  // "-2500".
  if (rest < 0) {  // floor for times before 1970
    rest += 1000;
    --seconds;
  }
  std::string result = std::to_string(seconds);
  if (aMilliseconds) {
    const std::string digits = std::to_string(rest);
    // Pads the millisecond part to three digits: 1234007 ms gives "1234" and "007", so "1234007".
    result += std::string(3 - digits.size(), '0') + digits;
  }
  return result;
}

std::string wpkGetApplicationPath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return "./";
  buffer.resize(static_cast<size_t>(n));
  const size_t slash = buffer.rfind('/');
  // Keeps the trailing slash, so "/usr/bin/app" gives "/usr/bin/"; a failed readlink or a path
  // without a slash gives "./".
  return slash == std::string::npos ? "./" : buffer.substr(0, slash + 1);
}

}  // namespace wpk
