// The error the OpenSSL-backed codecs (AES, digests) throw when OpenSSL
// itself fails.
#pragma once

#include <string>

#include "tessera/error.hpp"

namespace tessera::codec {

[[noreturn]] inline void openssl_failure(const char* what) {
    // Only reachable when OpenSSL itself is unusable (no provider, no memory).
    throw PdfError::encryption_error(std::string("OpenSSL ") + what + " failed");
}

}  // namespace tessera::codec
