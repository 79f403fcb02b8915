// Every code of the toolkit's exception has its name and its sentence, and
// the exception keeps its code and the code's decimal text through a copy.
#include <cipherpp/exception.h>
#include <cipherpp/hash.h>

#include <errortable/error_table.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using errortable::Case;

const Case kCases[] = {
    {1, "ERR_PRECONDITION",
     "a precondition failed: a null pointer, a range that ends before it starts, or lengths that "
     "must be equal and are not"},
    {2, "ERR_UNEXPECTED", "an unexpected failure, such as running out of memory"},
    {100, "ERR_BAD_HASH_ID", "the hash id names no hash (1 to 14)"},
    {102, "ERR_HASH_FAILURE", "the hash object is missing, or the hash library failed"},
    {103, "ERR_NO_DIGEST", "there is no digest yet: the hash was not finished"},
    {140, "ERR_BAD_ALGORITHM_ID", "the algorithm id names no cipher (1 to 26)"},
    {142, "ERR_NO_CIPHER", "there is no cipher object to work with"},
    {143, "ERR_BAD_KEY",
     "the key's length lies outside the algorithm's limits, or the cipher library refused the key"},
    {144, "ERR_NO_RESYNC", "the chaining mode cannot be resynchronised"},
    {145, "ERR_NOT_WHOLE_BLOCKS", "the data is not a whole number of blocks"},
    {150, "ERR_BAD_MODE_ID", "the mode id names no chaining mode"},
    {151, "ERR_MODE_REJECTED", "the chaining mode with id 6 is not accepted"},
    {152, "ERR_RNG_FAILURE", "the random generator failed to gather, to reseed or to be created"},
    {153, "ERR_RNG_NOT_STARTED", "the random generator is not started"},
    {155, "ERR_RNG_NO_IMPLEMENTATION", "the random generator has no implementation"},
    {156, "ERR_RNG_THREAD", "the random generator's gathering thread could not be started"},
    {160, "ERR_HMAC_BAD_HASH", "the hash id has no HMAC block size"},
    {162, "ERR_HMAC_NO_RESULT", "the HMAC has no result yet"},
    {165, "ERR_CBCMAC_NO_RESULT", "the CBC-MAC has no result yet"},
    {1000, "ERR_BIGINT_BUFFER_TOO_SMALL", "the buffer is too small for the big integer"},
    // Numbers that are no code.
    {0, "ERR_UNKNOWN", "crypto toolkit failure"},
    {101, "ERR_UNKNOWN", "crypto toolkit failure"},
    {-1, "ERR_UNKNOWN", "crypto toolkit failure"},
};

TEST(CryptoException, EveryCodeHasItsNameAndSentence)
{
    errortable::expectEveryCode<cipherpp::exception>(
        kCases, cipherpp::errorName, cipherpp::errorText, "crypto",
        [](const cipherpp::exception& copy, const Case& c) {
            EXPECT_EQ(copy.message, std::to_string(c.code));
        });
}

// What a caller sees of a real failure: the code and the sentence.
TEST(CryptoException, AFailureOfTheToolkitSaysWhatFailed)
{
    try {
        cipherpp::Hash hash(15);
        ADD_FAILURE() << "hash id 15 was accepted";
    } catch (const std::exception& e) {
        const auto* crypto = dynamic_cast<const cipherpp::exception*>(&e);
        ASSERT_NE(crypto, nullptr);
        EXPECT_EQ(crypto->code, cipherpp::ERR_BAD_HASH_ID);
        EXPECT_STREQ(e.what(), "the hash id names no hash (1 to 14) (crypto error 100, ERR_BAD_HASH_ID)");
    }
}

} // namespace
