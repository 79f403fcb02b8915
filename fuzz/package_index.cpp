// The processor's token index on untrusted documents, side by side with the
// full schema decoder: both accept the same documents, and for every token
// the index gives the operation, path and kind the decoded token has, and
// decodes it again to the same octets. Loaded through the processor (the
// document deflated first), the same documents load, but for those with a
// path that could leave the tree.
#include "fuzz_support.h"

#include "processor/pass_tools.h"
#include "processor/processor_default_base_implementation.h"
#include "processor/tree_paths.h"

#include <afc/exception.h>
#include <afc/orvgic_patch_parser.h>
#include <swupdate/compressor.h>
#include <swupdate/exception.h>

#include <memory>
#include <string>

using afc::byte_vector;
using sw_update::internal::token_index;

namespace {

token_index::kind_class kind_class_of(const orvgic_patch_parser::PatchToken& token)
{
    try {
        const int kind = afc::to_int(token.kind);
        if (kind == orvgic_patch_parser::KIND_FILE)
            return token_index::kind_file;
        if (kind == orvgic_patch_parser::KIND_DIRECTORY)
            return token_index::kind_folder;
        return token_index::kind_other;
    } catch (const afc::exception&) {
        return token_index::kind_unreadable;
    }
}

byte_vector encoding_of(orvgic_patch_parser::PatchToken& token)
{
    byte_vector out;
    token.encoder().encode(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto shared = std::make_shared<const byte_vector>(data, data + size);
    sw_update::internal::indexed_document indexed;
    bool index_ok = true;
    try {
        afc::octet_reader reader(shared);
        indexed.encoder().decode(reader);
    } catch (const afc::exception&) {
        index_ok = false;
    }
    orvgic_patch_parser::PatchFile file;
    byte_vector rest(data, data + size);
    bool file_ok = true;
    try {
        file.encoder().decode(rest);
    } catch (const afc::exception&) {
        file_ok = false;
    }
    FUZZ_CHECK(index_ok == file_ok, "the index and the schema disagree on a document");

    bool plain_paths = true;
    if (file_ok) {
        const token_index& tokens = indexed.token_list;
        FUZZ_CHECK(tokens.size() == file.token_list.size(), "token count differs");
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            auto& token = file.token_list.at(i);
            const std::string path = sw_update::internal::path_of(token);
            plain_paths = plain_paths && sw_update::internal::is_plain_relative_path(path);
            FUZZ_CHECK(tokens.operation(i) == orvgic_patch_parser::operation_of(token.operation),
                       "an operation differs");
            FUZZ_CHECK(std::string(tokens.path(i)) == path, "a path differs");
            FUZZ_CHECK(tokens.kind(i) == kind_class_of(token), "a kind differs");
            auto& again = const_cast<orvgic_patch_parser::PatchToken&>(tokens.at(i));
            FUZZ_CHECK(encoding_of(again) == encoding_of(token), "a token decodes differently");
        }
    }

    byte_vector packed;
    sw_update::compressor().compress(byte_vector(data, data + size), packed);
    sw_update::internal::processor_default_base_implementation processor;
    bool loaded = true;
    try {
        processor.load_package(std::move(packed));
    } catch (const sw_update::exception& e) {
        FUZZ_CHECK(e.get_code() == sw_update::error_decode_failed, "load failed otherwise");
        loaded = false;
    }
    FUZZ_CHECK(loaded == (file_ok && plain_paths), "loading disagrees with the schema");
    if (loaded)
        FUZZ_CHECK(processor.tokens().size() == file.token_list.size(), "loaded token count differs");
    return 0;
}
