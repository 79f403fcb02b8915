// Every code of the packet protection's exception has its name and its
// sentence; a copy keeps the code; the key id codec's two failures say what
// they are.
#include <orvcrypt/exception.h>
#include <orvcrypt/keyfi.h>

#include <errortable/error_table.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using errortable::Case;

// Written out, not generated: a renamed code or a changed sentence shows here.
const Case kCases[] = {
    {1, "ERR_PRECONDITION", "a precondition failed: a null pointer, an empty range or a missing object"},
    {5, "ERR_LAYERS_DO_NOT_FIT", "the cipher layers do not fit together: their block sizes differ, or the suite id has no suite"},
    {100, "ERR_BAD_LAYER_ALGORITHM", "the layer's algorithm is not 0, 3, 4 or 5"},
    {101, "ERR_BAD_SUITE_ID", "the suite id names no cipher suite"},
    {102, "ERR_LAYER_TOO_SMALL", "the layer's size is below 256"},
    {103, "ERR_KEY_DERIVATION", "deriving the layer's keys failed"},
    {104, "ERR_KEY_TRAILER_VERSION", "a received layer key's trailer version is not 3"},
    {105, "ERR_NO_SUITE", "the cipher layer has no suite object"},
    {107, "ERR_SUITE_NOT_MADE", "the suite factory gave no object"},
    {200, "ERR_RECIPIENT_BLOCK_SHORT", "the recipient block is too short"},
    {201, "ERR_RECIPIENT_BLOCK_TYPE", "the recipient block's type is not 1"},
    {202, "ERR_RECIPIENT_KIND", "the recipient key's kind is not RSA or ElGamal"},
    {203, "ERR_RECIPIENT_BLOCK_ROOM", "there is no room for the recipient block"},
    {204, "ERR_KEY_BLOCK_SHORT", "the key block is shorter than 42 bytes"},
    {205, "ERR_KEY_BLOCK_ROOM", "there is no room for the key block's 42 bytes"},
    {206, "ERR_KEY_ID_LENGTH", "the key id is not 66 characters long"},
    {207, "ERR_RSA_PRIVATE_KEY_ZERO", "the RSA private key has a zero value"},
    {208, "ERR_ELGAMAL_PRIVATE_KEY_ZERO", "the ElGamal private key has a zero value"},
    {209, "ERR_RSA_PUBLIC_KEY_ZERO", "the RSA public key has a zero value"},
    {210, "ERR_ELGAMAL_PUBLIC_KEY_ZERO", "the ElGamal public key has a zero value"},
    {211, "ERR_RSA_ENCRYPTION", "the RSA encryption failed"},
    {212, "ERR_RSA_DECRYPTION", "the RSA decryption or public operation failed"},
    {213, "ERR_ELGAMAL_ENCRYPTION", "the ElGamal encryption failed"},
    {214, "ERR_ELGAMAL_DECRYPTION", "the ElGamal decryption or the DSA verification failed"},
    {215, "ERR_VALUE_SHORT", "the input is shorter than a value of the key's size"},
    {216, "ERR_WRAP_ROOM", "there is no room for the wrapped key"},
    {300, "ERR_SIGNER_BLOCK_SHORT", "the signer block is too short"},
    {301, "ERR_BLOCK_NOT_TYPE_2", "the signer block's or the inner header's type is not 2"},
    {302, "ERR_SIGNER_KIND", "the signer key's kind is not RSA or DSA"},
    {303, "ERR_SIGNER_HASH_ID", "the signer's hash id is not 1, 2, 4 or 5"},
    {304, "ERR_SIGNER_BLOCK_ROOM", "there is no room for the signer block"},
    {305, "ERR_SIGNER_HASH", "the signer's hash is missing or failed"},
    {306, "ERR_RSA_SIGNING_KEY_ZERO", "the RSA signing key has a zero value"},
    {307, "ERR_DSA_SIGNING_KEY_ZERO", "the DSA signing key has a zero value"},
    {308, "ERR_RSA_VERIFY_KEY_ZERO", "the RSA verification key has a zero value"},
    {309, "ERR_DSA_VERIFY_KEY_ZERO", "the DSA verification key has a zero value"},
    {310, "ERR_RSA_SIGNING", "the RSA signing failed"},
    {312, "ERR_DSA_SIGNING", "the DSA signing failed"},
    {314, "ERR_SIGNATURE_SHORT", "the signature is shorter than the key's size"},
    {315, "ERR_SIGNATURE_ROOM", "there is no room for the signature"},
    {316, "ERR_TOO_MANY_SIGNERS", "a fourth signer block arrived"},
    {400, "ERR_NOT_ONE_LAYER", "the context does not have exactly one layer"},
    {401, "ERR_NOT_ONE_SHARED_KEY", "the packet does not carry exactly one shared-key entry"},
    {402, "ERR_SHARED_KEY_BLOCK_ROOM", "there is no room for the shared-key block"},
    {403, "ERR_SHARED_KEY_BLOCK_TYPE", "the shared-key block's first word is not 4"},
    {450, "ERR_KEY_ID", "the key id is not 16 characters long or differs from the received one"},
    {500, "ERR_NO_RECIPIENT", "the packet has no recipient"},
    {501, "ERR_NO_SIGNER", "the packet has no signer"},
    {502, "ERR_RECIPIENT_KEY_ID", "the key id differs from the pending recipient's"},
    {503, "ERR_SIGNER_KEY_ID", "the key id differs from the pending signer's"},
    {504, "ERR_NO_PENDING_RECIPIENT", "no recipient waits for its key"},
    {505, "ERR_NO_PENDING_SIGNER", "no signer waits for its key"},
    {506, "ERR_KEY_STATE", "keys cannot be added or set in this state"},
    {507, "ERR_KEY_REQUEST_STATE", "no key is asked for in this state"},
    {600, "ERR_NULL_SUITE_HMAC", "the null suite could not create its HMAC"},
    {601, "ERR_NULL_SUITE_STEP", "an HMAC step of the null suite failed"},
    {650, "ERR_CBC_SUITE_HMAC", "the CBC suite could not create its HMAC"},
    {651, "ERR_CBC_SUITE_CIPHER", "the CBC suite could not create a cipher"},
    {652, "ERR_CBC_SUITE_MAC_STEP", "an HMAC step of the CBC suite failed"},
    {653, "ERR_CBC_SUITE_LENGTH", "the length is not a multiple of the CBC suite's block size"},
    {654, "ERR_CBC_SUITE_CIPHER_STEP", "a cipher step of the CBC suite failed"},
    {655, "ERR_CBC_SUITE_ALGORITHM", "the CBC suite's algorithm has no table entry"},
    {750, "ERR_CTR_SUITE_MAC", "the CTR suite could not create its CBC-MAC"},
    {751, "ERR_CTR_SUITE_CIPHER", "the CTR suite could not create a cipher"},
    {752, "ERR_CTR_SUITE_MAC_STEP", "a CBC-MAC step of the CTR suite failed"},
    {753, "ERR_CTR_SUITE_CIPHER_STEP", "a cipher step of the CTR suite failed"},
    {754, "ERR_CTR_SUITE_LENGTH", "the length is not a multiple of the CTR suite's block size"},
    {755, "ERR_CTR_SUITE_ALGORITHM", "the CTR suite's algorithm has no table entry"},
    {1001, "ERR_UNKNOWN_PACKET_KIND", "the packet kind is unknown to the context"},
    {1004, "ERR_WRONG_STATE", "the operation is not allowed in this state, or the context id is all zero"},
    {1005, "ERR_HEADER_SHORT", "the input is shorter than a packet header"},
    {1006, "ERR_PAYLOAD_LENGTH", "the payload length exceeds the output or the packet"},
    {1007, "ERR_NO_OUTPUT", "there is no output buffer"},
    {1008, "ERR_SEQUENCE", "the packet's sequence word is not the expected one"},
    {1009, "ERR_FOREIGN_CONTEXT", "the packet belongs to another context"},
    {1010, "ERR_VERSION", "the packet's version is not 0x0102"},
    {1011, "ERR_BASE64_DECODE", "the Base64 text cannot be decoded"},
    {1012, "ERR_BASE64_ENCODE", "the Base64 encoding failed"},
    {1014, "ERR_BASE64_ROOM", "the Base64 text does not fit the output"},
    {1015, "ERR_NOT_A_RECEIVER", "signatures are checked only by a receiving context"},
    {1016, "ERR_MAC", "a layer's MAC does not match"},
    {1017, "ERR_BAD_SIGNATURE", "a signature is bad"},
    {1018, "ERR_FIRST_BLOCK_TYPE", "the first block is neither a recipient nor a shared-key block"},
    {1019, "ERR_HEADER_CHECKSUM", "the header checksum does not match"},
    {1020, "ERR_NO_INPUT", "there is no input"},
    {1021, "ERR_MAC_ZERO_CONTEXT", "a layer's MAC does not match and the received context id is all zero"},
    {1022, "ERR_NO_LAYER", "the sending context has no layer"},
    {1024, "ERR_OUTPUT_ROOM", "there is no room in the output for the header, the context id or the payload"},
    // Numbers that are no code.
    {0, "ERR_UNKNOWN", "packet protection failure"},
    {106, "ERR_UNKNOWN", "packet protection failure"},
    {1023, "ERR_UNKNOWN", "packet protection failure"},
};

TEST(PacketProtectionException, EveryCodeHasItsNameAndSentence)
{
    errortable::expectEveryCode<orvcrypt::exception>(kCases, orvcrypt::errorName, orvcrypt::errorText,
                                                     "packet protection");
}

TEST(PacketProtectionException, KeyIdFailuresSayWhatFailed)
{
    const std::pair<std::string, std::string> cases[] = {
        {"0G", "a key id character is not a hexadecimal digit (key id error 25)"},
        {"ABC", "the key id text has an odd number of characters (key id error 26)"},
    };
    for (const auto& [text, what] : cases) {
        try {
            keyfi::hex_to_bytes(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const keyfi::exception& e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
    }
}

} // namespace
