// The package schema (PatchFile with its token list) on untrusted octets: a
// failed decode leaves its input as it was; a package that decodes encodes
// to octets that decode and encode to the same octets again, with the same
// operations and paths.
#include "fuzz_support.h"

#include <afc/exception.h>
#include <afc/orvgic_patch_parser.h>

using afc::byte_vector;
using orvgic_patch_parser::PatchFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const byte_vector input(data, data + size);
    PatchFile file;
    byte_vector rest = input;
    try {
        file.encoder().decode(rest);
    } catch (const afc::exception&) {
        FUZZ_CHECK(rest == input, "a failed decode consumed input");
        return 0;
    }
    for (std::size_t i = 0; i < file.token_list.size(); ++i)
        (void)orvgic_patch_parser::operation_of(file.token_list.at(i).operation);

    PatchFile again;
    fuzz::checkReencoding(file, again);
    FUZZ_CHECK(again.token_list.size() == file.token_list.size(), "token count changed");
    for (std::size_t i = 0; i < file.token_list.size(); ++i)
        FUZZ_CHECK(orvgic_patch_parser::operation_of(again.token_list.at(i).operation) ==
                       orvgic_patch_parser::operation_of(file.token_list.at(i).operation),
                   "a token's operation changed");
    return 0;
}
