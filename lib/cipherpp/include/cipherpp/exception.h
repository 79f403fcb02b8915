// The crypto toolkit's one exception type and its precondition check.
//
// Every failure of the toolkit travels as cipherpp::exception, thrown by
// value, carrying one of the codes below. The code never changes once
// thrown; the message member holds it as decimal text, and what() says in
// one sentence what failed, e.g. "the key's length lies outside the
// algorithm's limits, or the cipher library refused the key (crypto error
// 143, ERR_BAD_KEY)".
#ifndef CIPHERPP_EXCEPTION_H
#define CIPHERPP_EXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

namespace cipherpp {

// Codes of cipherpp::exception. No other codes exist.
enum ErrorCode : std::int32_t {
    ERR_PRECONDITION = 1,        // null pointer, reversed range, unequal lengths
    ERR_UNEXPECTED = 2,          // any other failure (memory, foreign exception)
    ERR_BAD_HASH_ID = 100,
    ERR_HASH_FAILURE = 102,
    ERR_NO_DIGEST = 103,
    ERR_BAD_ALGORITHM_ID = 140,
    ERR_NO_CIPHER = 142,
    ERR_BAD_KEY = 143,
    ERR_NO_RESYNC = 144,
    ERR_NOT_WHOLE_BLOCKS = 145,
    ERR_BAD_MODE_ID = 150,
    ERR_MODE_REJECTED = 151,
    ERR_RNG_FAILURE = 152,
    ERR_RNG_NOT_STARTED = 153,
    ERR_RNG_NO_IMPLEMENTATION = 155,
    ERR_RNG_THREAD = 156,
    ERR_HMAC_BAD_HASH = 160,
    ERR_HMAC_NO_RESULT = 162,
    ERR_CBCMAC_NO_RESULT = 165,
    ERR_BIGINT_BUFFER_TOO_SMALL = 1000
};

// The code's name as written above ("ERR_BAD_KEY"); "ERR_UNKNOWN" for a
// number that is no code.
const char* errorName(std::int32_t code);

// What the code means, as a sentence without its full stop; "crypto
// toolkit failure" for a number that is no code.
const char* errorText(std::int32_t code);

class exception : public std::exception {
public:
    explicit exception(std::int32_t c);

    const char* what() const noexcept override { return text_.c_str(); }

    const std::int32_t code;
    const std::string message;

private:
    std::string text_;
};

// Throws exception(ERR_PRECONDITION) when the condition does not hold.
inline void require(bool condition)
{
    if (!condition)
        throw exception(ERR_PRECONDITION);
}

} // namespace cipherpp

#endif
