// The packet protection's exception and its precondition check.
//
// Every failure of a context, packet, cipher layer, suite or key block is an
// orvcrypt::exception, thrown by value, carrying one of the codes below;
// which operation raises which is told beside the operations. The code never
// changes once thrown; what() says in one sentence what failed, e.g. "a
// layer's MAC does not match (packet protection error 1016, ERR_MAC)".
// orvcrypt_require throws ERR_PRECONDITION for a broken precondition (null
// pointer, zero length, missing object).
#ifndef ORVCRYPT_EXCEPTION_H
#define ORVCRYPT_EXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

namespace orvcrypt {

// Codes of orvcrypt::exception. No other codes exist.
enum ErrorCode : std::int32_t {
    ERR_PRECONDITION = 1,
    ERR_LAYERS_DO_NOT_FIT = 5,
    ERR_BAD_LAYER_ALGORITHM = 100,
    ERR_BAD_SUITE_ID = 101,
    ERR_LAYER_TOO_SMALL = 102,
    ERR_KEY_DERIVATION = 103,
    ERR_KEY_TRAILER_VERSION = 104,
    ERR_NO_SUITE = 105,
    ERR_SUITE_NOT_MADE = 107,
    ERR_RECIPIENT_BLOCK_SHORT = 200,
    ERR_RECIPIENT_BLOCK_TYPE = 201,
    ERR_RECIPIENT_KIND = 202,
    ERR_RECIPIENT_BLOCK_ROOM = 203,
    ERR_KEY_BLOCK_SHORT = 204,
    ERR_KEY_BLOCK_ROOM = 205,
    ERR_KEY_ID_LENGTH = 206,
    ERR_RSA_PRIVATE_KEY_ZERO = 207,
    ERR_ELGAMAL_PRIVATE_KEY_ZERO = 208,
    ERR_RSA_PUBLIC_KEY_ZERO = 209,
    ERR_ELGAMAL_PUBLIC_KEY_ZERO = 210,
    ERR_RSA_ENCRYPTION = 211,
    ERR_RSA_DECRYPTION = 212,
    ERR_ELGAMAL_ENCRYPTION = 213,
    ERR_ELGAMAL_DECRYPTION = 214,
    ERR_VALUE_SHORT = 215,
    ERR_WRAP_ROOM = 216,
    ERR_SIGNER_BLOCK_SHORT = 300,
    ERR_BLOCK_NOT_TYPE_2 = 301,
    ERR_SIGNER_KIND = 302,
    ERR_SIGNER_HASH_ID = 303,
    ERR_SIGNER_BLOCK_ROOM = 304,
    ERR_SIGNER_HASH = 305,
    ERR_RSA_SIGNING_KEY_ZERO = 306,
    ERR_DSA_SIGNING_KEY_ZERO = 307,
    ERR_RSA_VERIFY_KEY_ZERO = 308,
    ERR_DSA_VERIFY_KEY_ZERO = 309,
    ERR_RSA_SIGNING = 310,
    ERR_DSA_SIGNING = 312,
    ERR_SIGNATURE_SHORT = 314,
    ERR_SIGNATURE_ROOM = 315,
    ERR_TOO_MANY_SIGNERS = 316,
    ERR_NOT_ONE_LAYER = 400,
    ERR_NOT_ONE_SHARED_KEY = 401,
    ERR_SHARED_KEY_BLOCK_ROOM = 402,
    ERR_SHARED_KEY_BLOCK_TYPE = 403,
    ERR_KEY_ID = 450,
    ERR_NO_RECIPIENT = 500,
    ERR_NO_SIGNER = 501,
    ERR_RECIPIENT_KEY_ID = 502,
    ERR_SIGNER_KEY_ID = 503,
    ERR_NO_PENDING_RECIPIENT = 504,
    ERR_NO_PENDING_SIGNER = 505,
    ERR_KEY_STATE = 506,
    ERR_KEY_REQUEST_STATE = 507,
    ERR_NULL_SUITE_HMAC = 600,
    ERR_NULL_SUITE_STEP = 601,
    ERR_CBC_SUITE_HMAC = 650,
    ERR_CBC_SUITE_CIPHER = 651,
    ERR_CBC_SUITE_MAC_STEP = 652,
    ERR_CBC_SUITE_LENGTH = 653,
    ERR_CBC_SUITE_CIPHER_STEP = 654,
    ERR_CBC_SUITE_ALGORITHM = 655,
    ERR_CTR_SUITE_MAC = 750,
    ERR_CTR_SUITE_CIPHER = 751,
    ERR_CTR_SUITE_MAC_STEP = 752,
    ERR_CTR_SUITE_CIPHER_STEP = 753,
    ERR_CTR_SUITE_LENGTH = 754,
    ERR_CTR_SUITE_ALGORITHM = 755,
    ERR_UNKNOWN_PACKET_KIND = 1001,
    ERR_WRONG_STATE = 1004,
    ERR_HEADER_SHORT = 1005,
    ERR_PAYLOAD_LENGTH = 1006,
    ERR_NO_OUTPUT = 1007,
    ERR_SEQUENCE = 1008,
    ERR_FOREIGN_CONTEXT = 1009,
    ERR_VERSION = 1010,
    ERR_BASE64_DECODE = 1011,
    ERR_BASE64_ENCODE = 1012,
    ERR_BASE64_ROOM = 1014,
    ERR_NOT_A_RECEIVER = 1015,
    ERR_MAC = 1016,
    ERR_BAD_SIGNATURE = 1017,
    ERR_FIRST_BLOCK_TYPE = 1018,
    ERR_HEADER_CHECKSUM = 1019,
    ERR_NO_INPUT = 1020,
    ERR_MAC_ZERO_CONTEXT = 1021,
    ERR_NO_LAYER = 1022,
    ERR_OUTPUT_ROOM = 1024
};

// The code's name as written above ("ERR_MAC"); "ERR_UNKNOWN" for a number
// that is no code.
const char* errorName(std::int32_t code);

// What the code means, as a sentence without its full stop; "packet
// protection failure" for a number that is no code.
const char* errorText(std::int32_t code);

class exception : public std::exception {
public:
    explicit exception(std::int32_t c);

    const char* what() const noexcept override { return text_.c_str(); }

    const std::int32_t code;

private:
    std::string text_;
};

inline void orvcrypt_require(bool condition)
{
    if (!condition)
        throw exception(ERR_PRECONDITION);
}

} // namespace orvcrypt

#endif
