// The command channel's readers of engine bytes: the 64-byte request header,
// its number slots, the reply code and the configuration reply. A header
// built from numbers reads back as those numbers; a header that reads
// rebuilds to one that reads the same.
#include "fuzz_support.h"

#include <guichannel/request_header.h>

#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);

    // Whatever the bytes, the readers stay inside them.
    std::uint8_t header[gui::REQUEST_HEADER_SIZE] = {};
    std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    const std::optional<gui::HeaderFields> fields = gui::parseRequestHeader(header);
    for (std::size_t n = 0; n <= size && n <= 16; ++n)
        (void)gui::parseSlotNumber(data, n);
    const gui::ReplyCode reply = gui::parseReplyCode(data, size);
    if (size < gui::BODY_PREFIX_SIZE)
        FUZZ_CHECK(reply.status == gui::ReplyStatus::TooShort, "a short reply has a code");
    const std::optional<std::string> content = gui::parseConfigContent(data, size);
    if (content)
        FUZZ_CHECK(content->size() <= size, "configuration content longer than the reply");

    // A header that reads: the version, interface and checksum fit their
    // slots in the form buildRequestHeader writes, and so rebuild to the
    // same numbers.
    if (fields && fields->datasize >= 0 && fields->datasize <= long(gui::MAX_BODY_SIZE) &&
        fields->version >= 0 && fields->version <= 999 && fields->interfaceNumber >= 0 &&
        fields->interfaceNumber <= 999 && fields->checksum >= -32767 && fields->checksum <= 32767) {
        const auto rebuilt = gui::buildRequestHeader(int(fields->version), int(fields->interfaceNumber),
                                                     std::size_t(fields->datasize),
                                                     std::int32_t(fields->checksum));
        const std::optional<gui::HeaderFields> again = gui::parseRequestHeader(rebuilt.data());
        FUZZ_CHECK(again && again->version == fields->version &&
                       again->interfaceNumber == fields->interfaceNumber &&
                       again->datasize == fields->datasize && again->checksum == fields->checksum,
                   "a rebuilt header reads other numbers");
    }

    // Numbers from the input: a built header reads back as them.
    const int version = int(in.byte());
    const int interfaceNumber = int(in.byte());
    const std::size_t datasize = in.u32() % (gui::MAX_BODY_SIZE + 1);
    const std::vector<std::uint8_t> body = in.piece();
    const std::int32_t checksum = gui::bodyChecksum(body.data(), body.size());
    FUZZ_CHECK(checksum >= -32767 && checksum <= 32767, "checksum out of its range");
    const auto built = gui::buildRequestHeader(version, interfaceNumber, datasize, checksum);
    const std::optional<gui::HeaderFields> read = gui::parseRequestHeader(built.data());
    FUZZ_CHECK(read && read->version == version && read->interfaceNumber == interfaceNumber &&
                   read->datasize == long(datasize) && read->checksum == checksum,
               "a built header does not read back");

    // A command body carries its code in the reply-code slot.
    const int command = int(in.u32() % 10000);
    const gui::Bytes commandBody = gui::buildCommandBody(command, body.data(), body.size());
    const gui::ReplyCode code = gui::parseReplyCode(commandBody.data(), commandBody.size());
    FUZZ_CHECK(code.status == gui::ReplyStatus::Ok && code.code == command,
               "a command body's code does not read back");

    // A named payload behind the fixed part reads back as its data up to the
    // first zero byte.
    const std::vector<std::uint8_t> name = in.piece();
    const std::vector<std::uint8_t> value = in.rest();
    const gui::Bytes named = gui::buildNamedPayload(std::string(name.begin(), name.end()), value.data(),
                                                    value.size());
    gui::Bytes replyBytes(commandBody.begin(), commandBody.begin() + gui::BODY_PREFIX_SIZE);
    replyBytes.insert(replyBytes.end(), named.begin(), named.end());
    const std::optional<std::string> parsed = gui::parseConfigContent(replyBytes.data(), replyBytes.size());
    std::string expected(value.begin(), value.end());
    expected = expected.substr(0, expected.find('\0'));
    FUZZ_CHECK(parsed && *parsed == expected, "a configuration reply does not read back");
    return 0;
}
