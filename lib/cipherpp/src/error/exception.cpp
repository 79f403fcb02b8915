// cipherpp::exception: the code, its name and the sentence what() gives.
#include <cipherpp/exception.h>

namespace cipherpp {

// Maps a code to the name of its constant. Every branch returns a string literal, so the pointer
// stays valid for the whole program. A code with no case of its own gets "ERR_UNKNOWN" and raises
// no error, so any integer is accepted.
const char* errorName(std::int32_t code)
{
    switch (code) {
    case ERR_PRECONDITION: return "ERR_PRECONDITION";
    case ERR_UNEXPECTED: return "ERR_UNEXPECTED";
    case ERR_BAD_HASH_ID: return "ERR_BAD_HASH_ID";
    case ERR_HASH_FAILURE: return "ERR_HASH_FAILURE";
    case ERR_NO_DIGEST: return "ERR_NO_DIGEST";
    case ERR_BAD_ALGORITHM_ID: return "ERR_BAD_ALGORITHM_ID";
    case ERR_NO_CIPHER: return "ERR_NO_CIPHER";
    case ERR_BAD_KEY: return "ERR_BAD_KEY";
    case ERR_NO_RESYNC: return "ERR_NO_RESYNC";
    case ERR_NOT_WHOLE_BLOCKS: return "ERR_NOT_WHOLE_BLOCKS";
    case ERR_BAD_MODE_ID: return "ERR_BAD_MODE_ID";
    case ERR_MODE_REJECTED: return "ERR_MODE_REJECTED";
    case ERR_RNG_FAILURE: return "ERR_RNG_FAILURE";
    case ERR_RNG_NOT_STARTED: return "ERR_RNG_NOT_STARTED";
    case ERR_RNG_NO_IMPLEMENTATION: return "ERR_RNG_NO_IMPLEMENTATION";
    case ERR_RNG_THREAD: return "ERR_RNG_THREAD";
    case ERR_HMAC_BAD_HASH: return "ERR_HMAC_BAD_HASH";
    case ERR_HMAC_NO_RESULT: return "ERR_HMAC_NO_RESULT";
    case ERR_CBCMAC_NO_RESULT: return "ERR_CBCMAC_NO_RESULT";
    case ERR_BIGINT_BUFFER_TOO_SMALL: return "ERR_BIGINT_BUFFER_TOO_SMALL";
    default: return "ERR_UNKNOWN";
    }
}

const char* errorText(std::int32_t code)
{
    switch (code) {
    case ERR_PRECONDITION:
        return "a precondition failed: a null pointer, a range that ends before it starts, or "
               "lengths that must be equal and are not";
    case ERR_UNEXPECTED: return "an unexpected failure, such as running out of memory";
    case ERR_BAD_HASH_ID: return "the hash id names no hash (1 to 14)";
    case ERR_HASH_FAILURE: return "the hash object is missing, or the hash library failed";
    case ERR_NO_DIGEST: return "there is no digest yet: the hash was not finished";
    // The 26 here is the size of the algorithm table in symmetric.cpp, written out by hand. This
    // text does not follow that table, so the two must be edited together.
    case ERR_BAD_ALGORITHM_ID: return "the algorithm id names no cipher (1 to 26)";
    case ERR_NO_CIPHER: return "there is no cipher object to work with";
    case ERR_BAD_KEY:
        return "the key's length lies outside the algorithm's limits, or the cipher library "
               "refused the key";
    case ERR_NO_RESYNC: return "the chaining mode cannot be resynchronised";
    case ERR_NOT_WHOLE_BLOCKS: return "the data is not a whole number of blocks";
    case ERR_BAD_MODE_ID: return "the mode id names no chaining mode";
    // This names one mode id outright. The check that rejects that id is made by the caller that
    // throws this code.
    case ERR_MODE_REJECTED: return "the chaining mode with id 6 is not accepted";
    case ERR_RNG_FAILURE:
        return "the random generator failed to gather, to reseed or to be created";
    case ERR_RNG_NOT_STARTED: return "the random generator is not started";
    case ERR_RNG_NO_IMPLEMENTATION: return "the random generator has no implementation";
    case ERR_RNG_THREAD: return "the random generator's gathering thread could not be started";
    case ERR_HMAC_BAD_HASH: return "the hash id has no HMAC block size";
    case ERR_HMAC_NO_RESULT: return "the HMAC has no result yet";
    case ERR_CBCMAC_NO_RESULT: return "the CBC-MAC has no result yet";
    case ERR_BIGINT_BUFFER_TOO_SMALL: return "the buffer is too small for the big integer";
    // Codes with no case still get a sentence, so the constructor can build text_ for any integer.
    default: return "crypto toolkit failure";
    }
}

// message is the code in decimal. text_ joins the sentence, that number and the name; for a code
// with no case it reads "crypto toolkit failure (crypto error N, ERR_UNKNOWN)". text_ reads
// message while being built, so message must be declared before text_, since members are
// initialised in declaration order.
exception::exception(std::int32_t c)
    : code(c), message(std::to_string(c)),
      text_(std::string(errorText(c)) + " (crypto error " + message + ", " + errorName(c) + ")")
{
}

} // namespace cipherpp
