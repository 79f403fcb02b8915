// Incremental Base64 (RFC 4648 alphabet with "=" padding): feed pieces with
// process, complete with finish, then read the output through output_data
// and output_size. The encoder can break lines with CR LF after every 64
// characters; the decoder is lenient: it skips every byte outside the
// alphabet and ends at the first "=".
#ifndef CIPHERPP_BASE64_H
#define CIPHERPP_BASE64_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace cte {

// The codec's only failure: code 1, a null pointer or a reversed range.
class exception : public std::exception {
public:
    explicit exception(int c) : code(c) {}
    const char* what() const noexcept override { return message.c_str(); }

    int code;
    std::string message; // always empty
};

// Throws cte::exception with code 1 when the condition is false.
void cte_require(bool condition);

// Alphabet characters, "=", CR and LF; bytes of 128 and above are not.
bool is_base64_char(unsigned char c);
// is_base64_char without CR and LF.
bool is_base64_data_char(unsigned char c);

// A coder builds one output from any number of process calls and a finish.
// After finish (or, for the decoder, after a "=") the next process starts a
// new output. The returned pointers stay valid until the next process.
class GenericEncoder {
public:
    virtual ~GenericEncoder() = default;

    // Adds [begin, end) and returns the output so far, or null while it is
    // empty. Null pointers or end before begin: code 1, nothing changes.
    virtual const std::uint8_t* process(const std::uint8_t* begin, const std::uint8_t* end) = 0;
    // Completes the output; returns it, or null when it is empty.
    virtual const std::uint8_t* finish() = 0;

    const std::uint8_t* process(const char* begin, const char* end)
    {
        return process(reinterpret_cast<const std::uint8_t*>(begin),
                       reinterpret_cast<const std::uint8_t*>(end));
    }

    const std::uint8_t* output_data() const { return output_.empty() ? nullptr : output_.data(); }
    std::size_t output_size() const { return output_.size(); }

protected:
    std::vector<std::uint8_t> output_;
    bool finished_ = false;
};

class Base64Encoder : public GenericEncoder {
public:
    explicit Base64Encoder(bool lineBreaks);

    using GenericEncoder::process;
    const std::uint8_t* process(const std::uint8_t* begin, const std::uint8_t* end) override;
    const std::uint8_t* finish() override;

private:
    void encodeFullGroups(const std::uint8_t* begin, const std::uint8_t* end);

    bool lineBreaks_;
    int column_ = 0;                     // characters on the current line
    std::vector<std::uint8_t> pending_;  // 0 to 2 bytes not yet encoded
};

class Base64Decoder : public GenericEncoder {
public:
    Base64Decoder();

    using GenericEncoder::process;
    const std::uint8_t* process(const std::uint8_t* begin, const std::uint8_t* end) override;
    const std::uint8_t* finish() override;

private:
    std::uint8_t phase_ = 3;             // 3: the next character starts a group
    std::uint8_t previous_ = 0;          // value of the group's previous character
};

} // namespace cte

#endif
