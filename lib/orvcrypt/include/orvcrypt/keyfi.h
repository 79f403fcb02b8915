// Key identifiers: conversion between identifier bytes and hexadecimal text.
//
// Key identifiers travel as bytes inside key blocks and are handled as
// upper-case hexadecimal text everywhere else. Decoding bad text raises
// keyfi::exception: 25 for a character that is not a hexadecimal digit, 26 for
// text of odd length.
#ifndef ORVCRYPT_KEYFI_H
#define ORVCRYPT_KEYFI_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace keyfi {

enum : std::int32_t {
    ERR_NOT_HEX_DIGIT = 25,
    ERR_ODD_LENGTH = 26
};

// what() names the failure and its code, e.g. "the key id text has an odd
// number of characters (key id error 26)".
class exception : public std::exception {
public:
    explicit exception(std::int32_t c)
        : code(c),
          text_(std::string(c == ERR_NOT_HEX_DIGIT ? "a key id character is not a hexadecimal digit"
                            : c == ERR_ODD_LENGTH  ? "the key id text has an odd number of characters"
                                                   : "key id failure") +
                " (key id error " + std::to_string(c) + ")")
    {
    }

    const char* what() const noexcept override { return text_.c_str(); }

    const std::int32_t code;

private:
    std::string text_;
};

// Two characters per byte, first the high nibble; both letter cases are
// accepted. Throws 26 for an odd count, 25 for any other character.
std::vector<std::uint8_t> hex_to_bytes(const std::string& characters);

} // namespace keyfi

namespace orvcrypt {

// "%02X" per byte, in order; no bytes give the empty text.
std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes);
std::string bytes_to_hex(const std::uint8_t* bytes, std::size_t length);

// The empty text gives no bytes; anything else goes through
// keyfi::hex_to_bytes (codes 25, 26).
std::vector<std::uint8_t> hex_text_to_bytes(const std::string& text);

} // namespace orvcrypt

#endif
