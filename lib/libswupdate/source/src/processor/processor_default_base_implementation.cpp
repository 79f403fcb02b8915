// The processor: loading a document into its token index, and the check,
// copy, delete and replace passes over the entries of a version file. The
// next version tree is built in next_version_tree.cpp.
//
// Entry paths come from the package. Their text is checked once when the
// document is loaded (error_decode_failed for a path that is absolute, empty
// or climbs with ".."); symbolic links are checked against the tree at hand
// before every entry is touched (error_not_allowed_here for one that leads
// out of the tree).
#include "processor/processor_default_base_implementation.h"

#include "compressor/compressor-rfc1951-base-implementation.h"
#include "patch/binary_patch.h"
#include "processor/pass_tools.h"
#include "processor/tree_paths.h"

#include <cipherpp/hash.h>
#include <swupdate/compressor.h>
#include <swupdate/durable.h>
#include <swupdate/file_tools.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

namespace sw_update {
namespace internal {

using orvgic_patch_parser::PatchToken;

namespace {

// The size the package inflates to, read from the length of the document
// at its front (a SEQUENCE with a definite length), plus a little room for
// the stream's end; 0 when the front does not tell. Only the first octets
// are inflated for it. Saves growing the inflated buffer by copies.
std::size_t inflated_document_size(const byte_vector& data)
{
    if (data.empty() || data.size() > std::numeric_limits<uInt>::max())
        return 0;
    z_stream stream{};
    if (inflateInit2(&stream, -13) != Z_OK)
        return 0;
    std::uint8_t front[8];
    stream.next_in = const_cast<Bytef*>(data.data()); // zlib does not write through it
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = front;
    stream.avail_out = sizeof front;
    int rc = Z_OK;
    while (stream.avail_out > 0 && rc == Z_OK)
        rc = inflate(&stream, Z_SYNC_FLUSH);
    const std::size_t got = sizeof front - stream.avail_out;
    inflateEnd(&stream);
    if (got < 2 || front[0] != 0x30)
        return 0;
    std::size_t header = 2;
    std::size_t length = front[1];
    if (front[1] & 0x80) {
        const std::size_t count = front[1] & 0x7F;
        if (count == 0 || count > 4 || got < 2 + count)
            return 0;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | front[2 + i];
        header += count;
    }
    const std::size_t size = header + length + 64;
    return size <= max_inflated_size ? size : 0;
}

// Where the path of the token at offset lies: after its identifier's
// wrapper and encoding, and its path's wrapper, BIT STRING header and
// unused-bits octet. Read only from a token that decoded, so every step
// holds; the identifier's own length is read (the wrapper's is not used,
// as in decoding).
void locate_path(const byte_vector& octets, std::size_t offset, std::size_t& path_offset,
                 std::size_t& path_length)
{
    afc::octet_reader in(octets);
    in.skip(offset);
    afc::length length;
    afc::tag(0, 1, 16).decode(in);
    length.decode(in);
    afc::tag(2, 1, 1).decode(in);
    length.decode(in);
    afc::tag(0, 0, 6).decode(in);
    length.decode(in);
    in.skip(length.value);
    afc::tag(2, 1, 2).decode(in);
    length.decode(in);
    afc::tag(0, 0, 3).decode(in);
    length.decode(in);
    in.skip(1);
    path_offset = in.position();
    path_length = length.value - 1;
}

// How many tokens the document at the front of octets lists, read from
// the headers only (each token skipped by its length), for making room for
// them at once; 0 when the front does not read as a document. Never more
// than the list's octets could hold as tokens of the smallest shape, so a
// list of bogus headers makes no great room.
std::size_t count_tokens(const byte_vector& octets)
{
    try {
        afc::octet_reader in(octets);
        afc::length length;
        afc::tag(0, 1, 16).decode(in);
        length.decode(in);
        for (unsigned int member = 1; member <= 5; ++member) {
            afc::tag(2, 1, member).decode(in);
            length.decode(in);
            afc::tag(0, 0, 2).decode(in);
            length.decode(in);
            if (length.value > in.remaining())
                return 0;
            in.skip(length.value);
        }
        afc::tag(2, 1, 6).decode(in);
        length.decode(in);
        afc::tag(0, 1, 16).decode(in);
        length.decode(in);
        const std::size_t list = std::min<std::size_t>(length.value, in.remaining());
        const std::size_t end = in.position() + list;
        std::size_t count = 0;
        while (in.position() < end) {
            afc::tag(0, 1, 16).decode(in);
            length.decode(in);
            if (length.value > in.remaining())
                break;
            in.skip(length.value);
            ++count;
        }
        // A token holds at least an identifier and a path in their wrappers.
        constexpr std::size_t smallest_token = 11;
        return std::min(count, list / smallest_token);
    } catch (const afc::exception&) {
        return 0;
    }
}

token_index::kind_class kind_of(const PatchToken& token)
{
    try {
        switch (afc::to_int(token.kind)) {
        case orvgic_patch_parser::KIND_FILE: return token_index::kind_file;
        case orvgic_patch_parser::KIND_DIRECTORY: return token_index::kind_folder;
        default: return token_index::kind_other;
        }
    } catch (const afc::exception&) {
        return token_index::kind_unreadable;
    }
}

} // namespace

const token_index::buffer& token_index::buffer_of(std::size_t i) const
{
    const auto from = std::upper_bound(buffers_.begin(), buffers_.end(), i,
                                       [](std::size_t index, const buffer& b) {
                                           return index < b.first;
                                       });
    return *std::prev(from);
}

const PatchToken& token_index::at(std::size_t i) const
{
    if (i >= entries_.size())
        throw afc::exception(afc::ERR_INDEX);
    if (!current_ || current_index_ != i) {
        // A fresh token: decoding leaves absent OPTIONAL members as they
        // were, so a reused one would keep another token's.
        current_.reset();
        auto token = std::make_unique<PatchToken>();
        afc::octet_reader reader(buffer_of(i).octets);
        reader.skip(entries_[i].offset);
        token->encoder().decode(reader);
        current_ = std::move(token);
        current_index_ = i;
    }
    return *current_;
}

std::string_view token_index::path(std::size_t i) const
{
    const byte_vector& octets = *buffer_of(i).octets;
    std::size_t path_offset = 0;
    std::size_t path_length = 0;
    locate_path(octets, entries_[i].offset, path_offset, path_length);
    return std::string_view(reinterpret_cast<const char*>(octets.data()) + path_offset,
                            path_length);
}

afc::iinterface& token_index::element(std::size_t i)
{
    return const_cast<PatchToken&>(at(i));
}

afc::iencoder& token_index::element_encoder(std::size_t i)
{
    return const_cast<PatchToken&>(at(i)).encoder();
}

void token_index::decode_element(afc::octet_reader& in)
{
    if (!in.owner())
        throw afc::exception(afc::ERR_SHORT_INPUT);
    const std::size_t offset = in.position();
    // One token serves to check them all: the members read here are
    // mandatory (always decoded anew) but for the kind, which is put back
    // to its default first.
    if (!checked_)
        checked_ = std::make_unique<PatchToken>();
    PatchToken& token = *checked_;
    token.kind.set_content(token.kind.default_content());
    token.encoder().decode(in);
    if (!is_plain_relative_path(path_of(token)))
        unsafe_path_ = true;
    if (buffers_.empty() || buffers_.back().octets != in.owner())
        buffers_.push_back({entries_.size(), in.owner()});
    entries_.push_back({static_cast<std::uint32_t>(offset),
                        static_cast<std::uint8_t>(orvgic_patch_parser::operation_of(token.operation)),
                        kind_of(token)});
}

namespace {

template <typename T>
void register_member(afc::isequence& sequence, T& member, unsigned int number)
{
    afc::apply_context_tag(member.encoder(), afc::explicit_context_tag(number));
    sequence.add_member(member);
}

} // namespace

indexed_document::indexed_document()
{
    reserve_members(6);
    register_member(*this, product, 1);
    register_member(*this, old_version, 2);
    register_member(*this, new_version, 3);
    register_member(*this, so_id, 4);
    register_member(*this, post_action, 5);
    register_member(*this, token_list, 6);
}

std::int32_t processor_default_base_implementation::get_so_id()
{
    return afc::to_int(document_.so_id);
}

std::int32_t processor_default_base_implementation::get_product()
{
    return afc::to_int(document_.product);
}

std::int32_t processor_default_base_implementation::get_post_action()
{
    return afc::to_int(document_.post_action);
}

std::int32_t processor_default_base_implementation::get_old_version()
{
    return afc::to_int(document_.old_version);
}

std::int32_t processor_default_base_implementation::get_new_version()
{
    return afc::to_int(document_.new_version);
}

int processor_default_base_implementation::operation_code(const afc::iinterface& identifier)
{
    return orvgic_patch_parser::operation_of(identifier);
}

void processor_default_base_implementation::load_package(const byte_vector& data)
{
    load_document(data, nullptr);
}

void processor_default_base_implementation::load_package(byte_vector&& data)
{
    byte_vector owned(std::move(data));
    load_document(owned, &owned);
}

void processor_default_base_implementation::load_document(const byte_vector& data,
                                                          byte_vector* consumed)
{
    // The document's large contents stay in the inflated buffer, which
    // they share, instead of being copied out of it. The document's own
    // length says how much room the stream needs: that room is made at once.
    auto inflated = std::make_shared<byte_vector>();
    const std::size_t expected = inflated_document_size(data);
    if (expected > 0)
        inflated->reserve(expected);
    inflate_stream(consumed ? *consumed : const_cast<byte_vector&>(data), *inflated,
                   consumed != nullptr);
    if (consumed)
        byte_vector().swap(*consumed);
    if (document_.token_list.size() == 0)
        document_.token_list.reserve(count_tokens(*inflated));
    try {
        afc::octet_reader reader(std::shared_ptr<const byte_vector>(std::move(inflated)));
        document_.encoder().decode(reader);
    } catch (...) {
        SW_UPDATE_THROW(error_decode_failed, 0);
    }
    // A path that could leave the tree makes the document unusable as a
    // whole, before any pass touches a file.
    if (document_.token_list.has_unsafe_path())
        SW_UPDATE_THROW(error_decode_failed, 0);
}

void processor_default_base_implementation::check_files(const std::string& folder)
{
    file_tools tools;
    for (std::size_t i = 0; i < document_.token_list.size(); ++i) {
        const PatchToken& token = document_.token_list.at(i);
        const std::string relative = path_of(token);
        const std::string path = join(folder, relative);
        const int operation = operation_code(token.operation);
        if (operation == orvgic_patch_parser::PATCH_OP_KEEP) {
            require_inside_tree(folder, relative);
            std::fprintf(stderr, "check : %60s ...", path.c_str());
            if (!tools.exists(path)) {
                std::fprintf(stderr, "   failed.\n");
                std::fflush(stderr);
                SW_UPDATE_RAISE(error_missing_file, 0, path);
            }
            std::fprintf(stderr, "   passed.\n");
        } else if (operation == orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED) {
            require_inside_tree(folder, relative);
            std::fprintf(stderr, "check : %60s ...", path.c_str());
            check_digest(tools, path, token.digest.content(), "   passed.\n", "   failed.\n");
        } else {
            std::fprintf(stderr, "ERROR !!!!!!!\n");
            std::fflush(stderr);
            SW_UPDATE_RAISE(error_not_allowed_here, 0, path);
        }
    }
    std::fflush(stderr);
}

int processor_default_base_implementation::kept_entry_kind(const PatchToken& token,
                                                           const std::string& path)
{
    const int operation = operation_code(token.operation);
    if (operation != orvgic_patch_parser::PATCH_OP_KEEP &&
        operation != orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED)
        SW_UPDATE_RAISE(error_not_allowed_here, 0, path);
    return afc::to_int(token.kind);
}

void processor_default_base_implementation::copy_or_replace(const std::string& source,
                                                            const std::string& target,
                                                            const char* file_format)
{
    file_tools tools;
    // Every file and folder copied is on the disk before the pass ends.
    sync_batch batch(target);
    for (std::size_t i = 0; i < document_.token_list.size(); ++i) {
        const PatchToken& token = document_.token_list.at(i);
        const std::string relative = path_of(token);
        const int kind = kept_entry_kind(token, relative);
        const std::string from = join(source, relative);
        const std::string to = join(target, relative);
        if (kind == orvgic_patch_parser::KIND_FILE) {
            require_inside_tree(source, relative);
            require_inside_tree(target, relative);
            std::fprintf(stderr, file_format, from.c_str());
            if (tools.exists(to))
                tools.remove_file(to);
            tools.copy_file(from, to);
            std::fprintf(stderr, "done.\n");
        } else if (kind == orvgic_patch_parser::KIND_DIRECTORY) {
            require_inside_tree(source, relative);
            require_inside_tree(target, relative);
            if (!tools.exists(to)) {
                std::fprintf(stderr, "mkdir: %60s ...", from.c_str());
                make_directory_like(tools, from, to);
                std::fprintf(stderr, "done.\n");
            }
        }
    }
    batch.sync();
    std::fflush(stderr);
}

void processor_default_base_implementation::copy_files(const std::string& source,
                                                       const std::string& target)
{
    copy_or_replace(source, target, "copy: %60s ...");
}

void processor_default_base_implementation::replace_files(const std::string& source,
                                                          const std::string& target)
{
    copy_or_replace(source, target, "del/copy: %60s ...");
}

void processor_default_base_implementation::delete_files(const std::string& folder)
{
    file_tools tools;
    sync_batch batch(folder);
    for (std::size_t i = document_.token_list.size(); i-- > 0;) {
        const PatchToken& token = document_.token_list.at(i);
        const std::string relative = path_of(token);
        const int kind = kept_entry_kind(token, relative);
        const std::string path = join(folder, relative);
        if (kind == orvgic_patch_parser::KIND_FILE) {
            require_inside_tree(folder, relative);
            if (!tools.exists(path)) {
                std::fprintf(stderr, "del: %60s ... does not exist.\n", path.c_str());
            } else {
                std::fprintf(stderr, "del: %60s ...", path.c_str());
                tools.remove_file(path);
                std::fprintf(stderr, "done.\n");
            }
        } else if (kind == orvgic_patch_parser::KIND_DIRECTORY) {
            require_inside_tree(folder, relative);
            if (!tools.exists(path)) {
                std::fprintf(stderr, "rmdir: %60s ... does not exist.\n", path.c_str());
            } else if (!tools.is_directory_empty(path)) {
                std::fprintf(stderr, "rmdir: %60s ... not empty.\n", path.c_str());
            } else {
                std::fprintf(stderr, "rmdir: %60s ...", path.c_str());
                tools.remove_directory(path);
                std::fprintf(stderr, "done.\n");
            }
        }
    }
    batch.sync();
    std::fflush(stderr);
}

void processor_default_base_implementation::patch_file(const std::string& old_tree,
                                                       const std::string& new_tree,
                                                       const PatchToken& token)
{
    const int operation = operation_code(token.operation);
    if (operation != orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED &&
        operation != orvgic_patch_parser::PATCH_OP_PATCH)
        SW_UPDATE_THROW(error_bad_patch_operation, 0);

    const std::string relative = path_of(token);
    const std::string source = join(old_tree, relative);
    const std::string target = join(new_tree, relative);
    require_inside_tree(old_tree, relative);
    require_inside_tree(new_tree, relative);
    file_tools tools;

    if (operation == orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED) {
        std::fprintf(stderr, "check : %40s ...", source.c_str());
        check_digest(tools, source, token.digest.content(), "   passed.\n", "   failed.\n");
        return;
    }

    std::fprintf(stderr, "patch : %40s ...", source.c_str());
    if (!tools.exists(source))
        SW_UPDATE_RAISE(error_patch_source_or_target, 0, source);
    if (!tools.is_regular_file(source))
        SW_UPDATE_RAISE(error_patch_source_not_file, 0, source);
    if (tools.exists(target))
        SW_UPDATE_RAISE(error_patch_source_or_target, 0, target);

    byte_vector patched;
    {
        byte_vector original;
        tools.read_file(source, original, 0);
        if (apply_binary_patch(original, token.data.content(), patched) != binary_patch_result::ok)
            SW_UPDATE_RAISE(error_patch_failed, 0, source);
    }

    tools.write_file(target, patched, 0);
    set_attributes(tools, target, read_attributes(tools, source));

    // The digest of the bytes just written, not of a second reading of them.
    std::fprintf(stderr, "   done.");
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    if (!patched.empty())
        hash.update(patched.data(), patched.size());
    byte_vector().swap(patched);
    end_digest_check(hash, token.digest.content(), "check   passed.\n", "check   failed.\n",
                     target);
}

}  // namespace internal
}  // namespace sw_update
