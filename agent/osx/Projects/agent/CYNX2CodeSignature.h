#pragma once
// The code signature of a program the daemon downloads (the updater and
// delivered programs). The signature travels inside the file, as a trailer
// after the program's own bytes:
//
//   program bytes | signature (N bytes) | N (uint32, little endian) | "VLMOSIG1"
//
// The signature is Ed25519 over the SHA-256 digest of the program bytes. It is
// checked against the one public key the build is configured with (the CMake
// cache variable VELMO_CODE_SIGNING_KEY names its PEM file). A program that
// trails the block still runs (ELF loaders ignore trailing bytes).
//
// Fails closed: no configured key, no trailer, a malformed trailer, a link, a
// file that is not regular, or a signature by another key all verify false.
#include <string>

class CYNX2CodeSignature
{
public:
    static constexpr const char *MAGIC = "VLMOSIG1";

    // True only when `path` carries a valid signature of the trusted key;
    // otherwise `problem` says why.
    static bool verify(const std::string &path, std::string &problem);

    // Appends the trailer signed with `privateKeyPem` (Ed25519) to `bytes`.
    // For the signing tool and tests; false when the key is unusable.
    static bool sign(std::string &bytes, const std::string &privateKeyPem);

    // A fresh Ed25519 key pair as PEM texts; tests and the signing tool only.
    static bool makeKeyPair(std::string &privateKeyPem, std::string &publicKeyPem);

    // Replaces the built-in public key (tests in this process, which make
    // their key at run time); "" restores the built-in one.
    static void setTrustedKeyForTesting(const std::string &publicKeyPem);
};
