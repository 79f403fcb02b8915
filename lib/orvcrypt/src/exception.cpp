// orvcrypt::exception: the code, its name and the sentence what() gives.
#include <orvcrypt/exception.h>

namespace orvcrypt {

// Maps each error code to a symbolic name and to an English sentence, and builds an exception's
// message from both. errorName and errorText are plain switches over the same ERR_ constants. A
// code that neither lists gets ERR_UNKNOWN and a generic sentence, so any integer can be turned
// into text. The exception constructor joins the sentence, the decimal code and the name, so one
// message shows both what went wrong and which constant raised it.
const char* errorName(std::int32_t code)
{
    // Duplicate case values do not compile, so every constant listed here must have a value of its
    // own. The returned strings are literals with static storage and stay valid for the whole
    // program.
    switch (code) {
    case ERR_PRECONDITION: return "ERR_PRECONDITION";
    case ERR_LAYERS_DO_NOT_FIT: return "ERR_LAYERS_DO_NOT_FIT";
    case ERR_BAD_LAYER_ALGORITHM: return "ERR_BAD_LAYER_ALGORITHM";
    case ERR_BAD_SUITE_ID: return "ERR_BAD_SUITE_ID";
    case ERR_LAYER_TOO_SMALL: return "ERR_LAYER_TOO_SMALL";
    case ERR_KEY_DERIVATION: return "ERR_KEY_DERIVATION";
    case ERR_KEY_TRAILER_VERSION: return "ERR_KEY_TRAILER_VERSION";
    case ERR_NO_SUITE: return "ERR_NO_SUITE";
    case ERR_SUITE_NOT_MADE: return "ERR_SUITE_NOT_MADE";
    case ERR_RECIPIENT_BLOCK_SHORT: return "ERR_RECIPIENT_BLOCK_SHORT";
    case ERR_RECIPIENT_BLOCK_TYPE: return "ERR_RECIPIENT_BLOCK_TYPE";
    case ERR_RECIPIENT_KIND: return "ERR_RECIPIENT_KIND";
    case ERR_RECIPIENT_BLOCK_ROOM: return "ERR_RECIPIENT_BLOCK_ROOM";
    case ERR_KEY_BLOCK_SHORT: return "ERR_KEY_BLOCK_SHORT";
    case ERR_KEY_BLOCK_ROOM: return "ERR_KEY_BLOCK_ROOM";
    case ERR_KEY_ID_LENGTH: return "ERR_KEY_ID_LENGTH";
    case ERR_RSA_PRIVATE_KEY_ZERO: return "ERR_RSA_PRIVATE_KEY_ZERO";
    case ERR_ELGAMAL_PRIVATE_KEY_ZERO: return "ERR_ELGAMAL_PRIVATE_KEY_ZERO";
    case ERR_RSA_PUBLIC_KEY_ZERO: return "ERR_RSA_PUBLIC_KEY_ZERO";
    case ERR_ELGAMAL_PUBLIC_KEY_ZERO: return "ERR_ELGAMAL_PUBLIC_KEY_ZERO";
    case ERR_RSA_ENCRYPTION: return "ERR_RSA_ENCRYPTION";
    case ERR_RSA_DECRYPTION: return "ERR_RSA_DECRYPTION";
    case ERR_ELGAMAL_ENCRYPTION: return "ERR_ELGAMAL_ENCRYPTION";
    case ERR_ELGAMAL_DECRYPTION: return "ERR_ELGAMAL_DECRYPTION";
    case ERR_VALUE_SHORT: return "ERR_VALUE_SHORT";
    case ERR_WRAP_ROOM: return "ERR_WRAP_ROOM";
    case ERR_SIGNER_BLOCK_SHORT: return "ERR_SIGNER_BLOCK_SHORT";
    case ERR_BLOCK_NOT_TYPE_2: return "ERR_BLOCK_NOT_TYPE_2";
    case ERR_SIGNER_KIND: return "ERR_SIGNER_KIND";
    case ERR_SIGNER_HASH_ID: return "ERR_SIGNER_HASH_ID";
    case ERR_SIGNER_BLOCK_ROOM: return "ERR_SIGNER_BLOCK_ROOM";
    case ERR_SIGNER_HASH: return "ERR_SIGNER_HASH";
    case ERR_RSA_SIGNING_KEY_ZERO: return "ERR_RSA_SIGNING_KEY_ZERO";
    case ERR_DSA_SIGNING_KEY_ZERO: return "ERR_DSA_SIGNING_KEY_ZERO";
    case ERR_RSA_VERIFY_KEY_ZERO: return "ERR_RSA_VERIFY_KEY_ZERO";
    case ERR_DSA_VERIFY_KEY_ZERO: return "ERR_DSA_VERIFY_KEY_ZERO";
    case ERR_RSA_SIGNING: return "ERR_RSA_SIGNING";
    case ERR_DSA_SIGNING: return "ERR_DSA_SIGNING";
    case ERR_SIGNATURE_SHORT: return "ERR_SIGNATURE_SHORT";
    case ERR_SIGNATURE_ROOM: return "ERR_SIGNATURE_ROOM";
    case ERR_TOO_MANY_SIGNERS: return "ERR_TOO_MANY_SIGNERS";
    case ERR_NOT_ONE_LAYER: return "ERR_NOT_ONE_LAYER";
    case ERR_NOT_ONE_SHARED_KEY: return "ERR_NOT_ONE_SHARED_KEY";
    case ERR_SHARED_KEY_BLOCK_ROOM: return "ERR_SHARED_KEY_BLOCK_ROOM";
    case ERR_SHARED_KEY_BLOCK_TYPE: return "ERR_SHARED_KEY_BLOCK_TYPE";
    case ERR_KEY_ID: return "ERR_KEY_ID";
    case ERR_NO_RECIPIENT: return "ERR_NO_RECIPIENT";
    case ERR_NO_SIGNER: return "ERR_NO_SIGNER";
    case ERR_RECIPIENT_KEY_ID: return "ERR_RECIPIENT_KEY_ID";
    case ERR_SIGNER_KEY_ID: return "ERR_SIGNER_KEY_ID";
    case ERR_NO_PENDING_RECIPIENT: return "ERR_NO_PENDING_RECIPIENT";
    case ERR_NO_PENDING_SIGNER: return "ERR_NO_PENDING_SIGNER";
    case ERR_KEY_STATE: return "ERR_KEY_STATE";
    case ERR_KEY_REQUEST_STATE: return "ERR_KEY_REQUEST_STATE";
    case ERR_NULL_SUITE_HMAC: return "ERR_NULL_SUITE_HMAC";
    case ERR_NULL_SUITE_STEP: return "ERR_NULL_SUITE_STEP";
    case ERR_CBC_SUITE_HMAC: return "ERR_CBC_SUITE_HMAC";
    case ERR_CBC_SUITE_CIPHER: return "ERR_CBC_SUITE_CIPHER";
    case ERR_CBC_SUITE_MAC_STEP: return "ERR_CBC_SUITE_MAC_STEP";
    case ERR_CBC_SUITE_LENGTH: return "ERR_CBC_SUITE_LENGTH";
    case ERR_CBC_SUITE_CIPHER_STEP: return "ERR_CBC_SUITE_CIPHER_STEP";
    case ERR_CBC_SUITE_ALGORITHM: return "ERR_CBC_SUITE_ALGORITHM";
    case ERR_CTR_SUITE_MAC: return "ERR_CTR_SUITE_MAC";
    case ERR_CTR_SUITE_CIPHER: return "ERR_CTR_SUITE_CIPHER";
    case ERR_CTR_SUITE_MAC_STEP: return "ERR_CTR_SUITE_MAC_STEP";
    case ERR_CTR_SUITE_CIPHER_STEP: return "ERR_CTR_SUITE_CIPHER_STEP";
    case ERR_CTR_SUITE_LENGTH: return "ERR_CTR_SUITE_LENGTH";
    case ERR_CTR_SUITE_ALGORITHM: return "ERR_CTR_SUITE_ALGORITHM";
    case ERR_UNKNOWN_PACKET_KIND: return "ERR_UNKNOWN_PACKET_KIND";
    case ERR_WRONG_STATE: return "ERR_WRONG_STATE";
    case ERR_HEADER_SHORT: return "ERR_HEADER_SHORT";
    case ERR_PAYLOAD_LENGTH: return "ERR_PAYLOAD_LENGTH";
    case ERR_NO_OUTPUT: return "ERR_NO_OUTPUT";
    case ERR_SEQUENCE: return "ERR_SEQUENCE";
    case ERR_FOREIGN_CONTEXT: return "ERR_FOREIGN_CONTEXT";
    case ERR_VERSION: return "ERR_VERSION";
    case ERR_BASE64_DECODE: return "ERR_BASE64_DECODE";
    case ERR_BASE64_ENCODE: return "ERR_BASE64_ENCODE";
    case ERR_BASE64_ROOM: return "ERR_BASE64_ROOM";
    case ERR_NOT_A_RECEIVER: return "ERR_NOT_A_RECEIVER";
    case ERR_MAC: return "ERR_MAC";
    case ERR_BAD_SIGNATURE: return "ERR_BAD_SIGNATURE";
    case ERR_FIRST_BLOCK_TYPE: return "ERR_FIRST_BLOCK_TYPE";
    case ERR_HEADER_CHECKSUM: return "ERR_HEADER_CHECKSUM";
    case ERR_NO_INPUT: return "ERR_NO_INPUT";
    case ERR_MAC_ZERO_CONTEXT: return "ERR_MAC_ZERO_CONTEXT";
    case ERR_NO_LAYER: return "ERR_NO_LAYER";
    case ERR_OUTPUT_ROOM: return "ERR_OUTPUT_ROOM";
    // Any code not listed, including a foreign one, is named ERR_UNKNOWN rather than failing.
    default: return "ERR_UNKNOWN";
    }
}

const char* errorText(std::int32_t code)
{
    // Every branch returns a literal and none returns null, so the exception constructor can pass
    // the result straight to std::string.
    switch (code) {
    // One code covers every failed precondition, so the sentence lists all three forms rather than
    // the one that occurred.
    case ERR_PRECONDITION:
        return "a precondition failed: a null pointer, an empty range or a missing object";
    // Two distinct causes share this code: a block-size mismatch between layers, and a suite id
    // with no suite.
    case ERR_LAYERS_DO_NOT_FIT:
        return "the cipher layers do not fit together: their block sizes differ, or the suite id has no suite";
    case ERR_BAD_LAYER_ALGORITHM: return "the layer's algorithm is not 0, 3, 4 or 5";
    case ERR_BAD_SUITE_ID: return "the suite id names no cipher suite";
    case ERR_LAYER_TOO_SMALL: return "the layer's size is below 256";
    case ERR_KEY_DERIVATION: return "deriving the layer's keys failed";
    case ERR_KEY_TRAILER_VERSION: return "a received layer key's trailer version is not 3";
    case ERR_NO_SUITE: return "the cipher layer has no suite object";
    case ERR_SUITE_NOT_MADE: return "the suite factory gave no object";
    case ERR_RECIPIENT_BLOCK_SHORT: return "the recipient block is too short";
    case ERR_RECIPIENT_BLOCK_TYPE: return "the recipient block's type is not 1";
    case ERR_RECIPIENT_KIND: return "the recipient key's kind is not RSA or ElGamal";
    case ERR_RECIPIENT_BLOCK_ROOM: return "there is no room for the recipient block";
    case ERR_KEY_BLOCK_SHORT: return "the key block is shorter than 42 bytes";
    case ERR_KEY_BLOCK_ROOM: return "there is no room for the key block's 42 bytes";
    case ERR_KEY_ID_LENGTH: return "the key id is not 66 characters long";
    case ERR_RSA_PRIVATE_KEY_ZERO: return "the RSA private key has a zero value";
    case ERR_ELGAMAL_PRIVATE_KEY_ZERO: return "the ElGamal private key has a zero value";
    case ERR_RSA_PUBLIC_KEY_ZERO: return "the RSA public key has a zero value";
    case ERR_ELGAMAL_PUBLIC_KEY_ZERO: return "the ElGamal public key has a zero value";
    case ERR_RSA_ENCRYPTION: return "the RSA encryption failed";
    case ERR_RSA_DECRYPTION: return "the RSA decryption or public operation failed";
    case ERR_ELGAMAL_ENCRYPTION: return "the ElGamal encryption failed";
    // Shared by ElGamal decryption and DSA verification, so a message with this code can come from
    // either.
    case ERR_ELGAMAL_DECRYPTION: return "the ElGamal decryption or the DSA verification failed";
    case ERR_VALUE_SHORT: return "the input is shorter than a value of the key's size";
    case ERR_WRAP_ROOM: return "there is no room for the wrapped key";
    case ERR_SIGNER_BLOCK_SHORT: return "the signer block is too short";
    // Shared by two checks: the signer block's type and the inner header's type.
    case ERR_BLOCK_NOT_TYPE_2: return "the signer block's or the inner header's type is not 2";
    case ERR_SIGNER_KIND: return "the signer key's kind is not RSA or DSA";
    case ERR_SIGNER_HASH_ID: return "the signer's hash id is not 1, 2, 4 or 5";
    case ERR_SIGNER_BLOCK_ROOM: return "there is no room for the signer block";
    case ERR_SIGNER_HASH: return "the signer's hash is missing or failed";
    case ERR_RSA_SIGNING_KEY_ZERO: return "the RSA signing key has a zero value";
    case ERR_DSA_SIGNING_KEY_ZERO: return "the DSA signing key has a zero value";
    case ERR_RSA_VERIFY_KEY_ZERO: return "the RSA verification key has a zero value";
    case ERR_DSA_VERIFY_KEY_ZERO: return "the DSA verification key has a zero value";
    case ERR_RSA_SIGNING: return "the RSA signing failed";
    case ERR_DSA_SIGNING: return "the DSA signing failed";
    case ERR_SIGNATURE_SHORT: return "the signature is shorter than the key's size";
    case ERR_SIGNATURE_ROOM: return "there is no room for the signature";
    // A receiving context reserves room for three signers in its list.
    case ERR_TOO_MANY_SIGNERS: return "a fourth signer block arrived";
    // Raised when a recipient meets a shared key, when a shared key meets an existing layer, and
    // when set_shared_key finds other than one layer.
    case ERR_NOT_ONE_LAYER: return "the context does not have exactly one layer";
    // Raised by both received_key_id forms when the shared-key list does not hold exactly one
    // entry.
    case ERR_NOT_ONE_SHARED_KEY: return "the packet does not carry exactly one shared-key entry";
    case ERR_SHARED_KEY_BLOCK_ROOM: return "there is no room for the shared-key block";
    case ERR_SHARED_KEY_BLOCK_TYPE: return "the shared-key block's first word is not 4";
    // Raised both by add_shared_key for a text id that is not 16 characters and by
    // set_shared_key_checked for an id that differs from the received one.
    case ERR_KEY_ID: return "the key id is not 16 characters long or differs from the received one";
    case ERR_NO_RECIPIENT: return "the packet has no recipient";
    case ERR_NO_SIGNER: return "the packet has no signer";
    case ERR_RECIPIENT_KEY_ID: return "the key id differs from the pending recipient's";
    case ERR_SIGNER_KEY_ID: return "the key id differs from the pending signer's";
    case ERR_NO_PENDING_RECIPIENT: return "no recipient waits for its key";
    case ERR_NO_PENDING_SIGNER: return "no signer waits for its key";
    // Raised by Context when sender keys are added outside states 100 and 101, and when a received
    // key is set outside the state that awaits it.
    case ERR_KEY_STATE: return "keys cannot be added or set in this state";
    // Raised by pending_key_request and by both received_key_id forms when no key is being asked
    // for.
    case ERR_KEY_REQUEST_STATE: return "no key is asked for in this state";
    // The null suite's set_keys maps every exception from building the HMAC to this code through a
    // catch-all.
    case ERR_NULL_SUITE_HMAC: return "the null suite could not create its HMAC";
    case ERR_NULL_SUITE_STEP: return "an HMAC step of the null suite failed";
    case ERR_CBC_SUITE_HMAC: return "the CBC suite could not create its HMAC";
    // Covers building the encipher in set_keys. The decipher that the first decrypt builds reports
    // failures under the CBC cipher-step code instead.
    case ERR_CBC_SUITE_CIPHER: return "the CBC suite could not create a cipher";
    case ERR_CBC_SUITE_MAC_STEP: return "an HMAC step of the CBC suite failed";
    case ERR_CBC_SUITE_LENGTH: return "the length is not a multiple of the CBC suite's block size";
    case ERR_CBC_SUITE_CIPHER_STEP: return "a cipher step of the CBC suite failed";
    case ERR_CBC_SUITE_ALGORITHM: return "the CBC suite's algorithm has no table entry";
    case ERR_CTR_SUITE_MAC: return "the CTR suite could not create its CBC-MAC";
    case ERR_CTR_SUITE_CIPHER: return "the CTR suite could not create a cipher";
    case ERR_CTR_SUITE_MAC_STEP: return "a CBC-MAC step of the CTR suite failed";
    case ERR_CTR_SUITE_CIPHER_STEP: return "a cipher step of the CTR suite failed";
    case ERR_CTR_SUITE_LENGTH: return "the length is not a multiple of the CTR suite's block size";
    case ERR_CTR_SUITE_ALGORITHM: return "the CTR suite's algorithm has no table entry";
    // Raised by next_sequence for a kind that this context's role has no counter for.
    case ERR_UNKNOWN_PACKET_KIND: return "the packet kind is unknown to the context";
    case ERR_WRONG_STATE:
        // Also raised by Context::context_id when the id is all zero, which is the second half of
        // the sentence.
        return "the operation is not allowed in this state, or the context id is all zero";
    // Raised by parse_data_header when the input is shorter than a header, and in text mode also
    // when the decoded header is.
    case ERR_HEADER_SHORT: return "the input is shorter than a packet header";
    case ERR_PAYLOAD_LENGTH: return "the payload length exceeds the output or the packet";
    case ERR_NO_OUTPUT: return "there is no output buffer";
    case ERR_SEQUENCE: return "the packet's sequence word is not the expected one";
    // Raised by parse_data_header when a numbered packet's id differs from this context's id and
    // no shared key is present.
    case ERR_FOREIGN_CONTEXT: return "the packet belongs to another context";
    case ERR_VERSION: return "the packet's version is not 0x0102";
    // Raised for key text that does not decode and for a text-mode data header that does not
    // decode.
    case ERR_BASE64_DECODE: return "the Base64 text cannot be decoded";
    case ERR_BASE64_ENCODE: return "the Base64 encoding failed";
    case ERR_BASE64_ROOM: return "the Base64 text does not fit the output";
    // Raised by Context::signature_verified when the context is a sender.
    case ERR_NOT_A_RECEIVER: return "signatures are checked only by a receiving context";
    case ERR_MAC: return "a layer's MAC does not match";
    case ERR_BAD_SIGNATURE: return "a signature is bad";
    case ERR_FIRST_BLOCK_TYPE:
        return "the first block is neither a recipient nor a shared-key block";
    case ERR_HEADER_CHECKSUM: return "the header checksum does not match";
    case ERR_NO_INPUT: return "there is no input";
    // The same MAC mismatch as ERR_MAC, told apart by an all-zero received context id.
    case ERR_MAC_ZERO_CONTEXT:
        return "a layer's MAC does not match and the received context id is all zero";
    case ERR_NO_LAYER: return "the sending context has no layer";
    // Also raised by finish_mac when the MAC object's own size exceeds the buffer that passed the
    // expected-length check.
    case ERR_OUTPUT_ROOM:
        return "there is no room in the output for the header, the context id or the payload";
    // Unlisted codes get this generic sentence, and the name in the message then reads
    // ERR_UNKNOWN.
    default: return "packet protection failure";
    }
}

// The message is built once, here. For ERR_NO_INPUT it reads: there is no input (packet protection
// error N, ERR_NO_INPUT), where N is the code in decimal from std::to_string. An unlisted code
// keeps its own number next to the generic sentence and ERR_UNKNOWN.
exception::exception(std::int32_t c)
    : code(c), text_(std::string(errorText(c)) + " (packet protection error " + std::to_string(c) +
                     ", " + errorName(c) + ")")
{
}

} // namespace orvcrypt
