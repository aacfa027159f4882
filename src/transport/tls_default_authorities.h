// The library's default trusted locations for a new TLS context, with the
// default certificate file read once per process instead of once per
// context.
#pragma once

#include <openssl/ssl.h>

namespace wpk {

// Gives aContext what SSL_CTX_set_default_verify_paths gives it: the
// certificates and revocation lists of the default file (SSL_CERT_FILE, or
// OpenSSL's built-in path) and look-ups in the default folder (SSL_CERT_DIR,
// or the built-in one).  The file's contents are kept and copied into each
// new context's own store; the file is read again when it changes (path,
// file, size or modification time).  Reading a distribution's bundle takes
// about 20 ms, the copy well under one.  Errors leave nothing on OpenSSL's
// error queue; a missing file adds no authorities.
void wpkSetDefaultVerifyPaths(SSL_CTX* aContext);

}  // namespace wpk
