// The processor's passes: loading a document, checking, copying, deleting
// and replacing the entries of a version file, and building the next
// version tree from an update package.
//
// Entry paths come from the package. Their text is checked once when the
// document is loaded (error_decode_failed for a path that is absolute, empty
// or climbs with ".."); symbolic links are checked against the tree at hand
// before every entry is touched (error_not_allowed_here for one that leads
// out of the tree).
#include "processor/processor_default_base_implementation.h"

#include "file/durable_io.h"
#include "file/file-tools-posix-linux-implementation.h"
#include "patch/binary_patch.h"
#include "processor/tree_paths.h"

#include <cipherpp/hash.h>
#include <swupdate/compressor.h>
#include <swupdate/durable.h>
#include <swupdate/file_tools.h>
#include <swupdate/unique_fd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sw_update {
namespace internal {

using orvgic_patch_parser::PatchToken;

namespace {

std::string path_of(const PatchToken& token)
{
    const byte_vector& bytes = token.path.content();
    return std::string(bytes.begin(), bytes.end());
}

std::string join(const std::string& folder, const std::string& relative)
{
    return folder + "/" + relative;
}

std::string format_number(const char* format, std::int32_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

struct attributes {
    std::uint16_t mode;
    uid_t owner;
    gid_t group;
};

attributes read_attributes(file_tools& tools, const std::string& path)
{
    const std::uint16_t mode = tools.get_mode(path);
    const uid_t owner = tools.get_owner(path);
    const gid_t group = tools.get_group(path);
    return {mode, owner, group};
}

// Sets owner, group and mode, in that order: changing the owner or group
// clears the set-user-id and set-group-id bits, which the mode puts back.
void set_attributes(file_tools& tools, const std::string& path, const attributes& a)
{
    tools.set_owner(path, a.owner);
    tools.set_group(path, a.group);
    tools.set_mode(path, a.mode);
}

// Creates `to` with the mode, owner and group of `from`, which are read
// first so that a missing `from` leaves nothing behind.
void make_directory_like(file_tools& tools, const std::string& from, const std::string& to)
{
    const attributes a = read_attributes(tools, from);
    tools.make_directory(to);
    set_attributes(tools, to, a);
}

// Ends the progress line with `passed` when the file's digest is the
// expected one; otherwise with `failed`, and raises error_digest_mismatch. A missing digest
// never passes.
void check_digest(file_tools& tools, const std::string& path, const byte_vector& expected,
                  const char* passed, const char* failed)
{
    const bool equal = tools.file_digest(path) == expected;
    std::fputs(equal ? passed : failed, stderr);
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, path);
}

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

// Copies a kept file from the old tree in one pass: content in pieces (so a
// large file never sits in memory whole), then owner and group, then mode,
// all set through the new file's descriptor (chown would clear set-id bits
// set before it). Neither the file nor its copy is reached through a link;
// the copy is created exclusively.
// Feeds the bytes to hash when one is given. Failures raise error_copy_failed with the
// errno, like file_tools::copy_file.
//
// Returns false, creating nothing, when the file does not exist (a link
// that leads nowhere included).
bool copy_kept_file(const std::string& from, const std::string& to, cipherpp::Hash* hash)
{
    // A link is not a kept file (as for file_tools::copy_file), and a FIFO
    // in a file's place must not hold the pass up: it is refused below.
    const unique_fd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
        return false;
    if (source.get() < 0 && errno == ELOOP)
        SW_UPDATE_RAISE(error_copy_failed, 0, from);
    if (source.get() < 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, from);
    struct stat st;
    if (::fstat(source.get(), &st) != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, from);
    if (!S_ISREG(st.st_mode))
        SW_UPDATE_RAISE(error_copy_failed, 0, from);
    unique_fd target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0)
        SW_UPDATE_RAISE(error_copy_failed, errno == EEXIST ? 0 : errno, to);
    entry_created(to);

    constexpr std::size_t piece = std::size_t(1) << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::min<off_t>(std::max<off_t>(st.st_size, 1), static_cast<off_t>(piece))));
    // The old tree does not change during a pass: reading stops at the size
    // the file had when it was opened.
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t got = ::read(
            source.get(), buffer.data(),
            static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buffer.size()))));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(error_copy_failed, errno, from);
        }
        if (got == 0)
            break;
        left -= got;
        if (hash)
            hash->update(buffer.data(), static_cast<std::size_t>(got));
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put =
                ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                SW_UPDATE_RAISE(error_copy_failed, errno, to);
            }
            done += static_cast<std::size_t>(put);
        }
    }
    if (::fchown(target.get(), st.st_uid, st.st_gid) != 0)
        SW_UPDATE_RAISE(error_copy_failed, 0, to);
    if (::fchmod(target.get(), st.st_mode & 07777) != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, to);
    file_written(target.get(), to);
    if (target.close() != 0)
        SW_UPDATE_RAISE(error_copy_failed, errno, to);
    entry_changed(to);
    return true;
}

// The check of a verified kept file against the digest of the bytes that
// were copied, with the progress line of a digest check. A digest that
// differs leaves the copy and raises error_digest_mismatch.
void check_copied_digest(const std::string& from, cipherpp::Hash& hash,
                         const byte_vector& expected)
{
    std::fprintf(stderr, "check : %40s ...", from.c_str());
    const std::uint8_t* digest = hash.final();
    const bool equal = byte_vector(digest, digest + hash.digestSize()) == expected;
    std::fputs(equal ? "   passed.\n" : "   failed.\n", stderr);
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, from);
}

}  // namespace

const PatchToken& token_index::at(std::size_t i) const
{
    if (i >= entries_.size())
        throw afc::exception(afc::ERR_INDEX);
    if (!current_ || current_index_ != i) {
        // A fresh token: decoding leaves absent OPTIONAL members as they
        // were, so a reused one would keep another token's.
        current_.reset();
        auto token = std::make_unique<PatchToken>();
        const auto from = std::upper_bound(
            buffers_.begin(), buffers_.end(), i,
            [](std::size_t index, const buffer& b) { return index < b.first; });
        afc::octet_reader reader(std::prev(from)->octets);
        reader.skip(entries_[i]);
        token->encoder().decode(reader);
        current_ = std::move(token);
        current_index_ = i;
    }
    return *current_;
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
    auto token = std::make_unique<PatchToken>();
    token->encoder().decode(in);
    if (!is_plain_relative_path(path_of(*token)))
        unsafe_path_ = true;
    if (buffers_.empty() || buffers_.back().octets != in.owner())
        buffers_.push_back({entries_.size(), in.owner()});
    entries_.push_back(offset);
    current_ = std::move(token);
    current_index_ = entries_.size() - 1;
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
    // they share, instead of being copied out of it.
    auto inflated = std::make_shared<byte_vector>();
    const std::size_t expected = inflated_document_size(data);
    if (expected > 0)
        inflated->reserve(expected);
    {
        compressor inflater;
        if (consumed)
            inflater.decompress_consuming(std::move(*consumed), *inflated);
        else
            inflater.decompress(data, *inflated);
    }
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

int processor_default_base_implementation::kept_entry_kind(const PatchToken& token)
{
    const int operation = operation_code(token.operation);
    if (operation != orvgic_patch_parser::PATCH_OP_KEEP &&
        operation != orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED)
        SW_UPDATE_THROW(error_not_allowed_here, 0);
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
        const int kind = kept_entry_kind(token);
        const std::string relative = path_of(token);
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
        const int kind = kept_entry_kind(token);
        const std::string relative = path_of(token);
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

void processor_default_base_implementation::apply_package(const std::string& old_tree,
                                                          const std::string& new_tree,
                                                          const std::string& listing_path)
{
    file_tools tools;
    if (tools.exists(new_tree))
        SW_UPDATE_RAISE(error_tree_exists, 0, new_tree);
    // The whole new tree, listing included, is on the disk when the call
    // returns; one sync at the end instead of one per entry.
    sync_batch batch(parent_folder(new_tree));
    tools.make_directory(new_tree);

    const string_list entries = tools.list_directory_recursive(old_tree);
    // The pending tokens: for each path, its tokens in token order, and the
    // next one not yet matched. An entry takes the first pending token of
    // its path; whatever is never taken is handled after the walk, in token
    // order.
    const std::size_t token_count = document_.token_list.size();
    std::vector<bool> matched(token_count, false);
    // The tokens' paths side by side in one string: token i's runs from
    // path_start[i] to path_start[i + 1].
    std::string all_paths;
    std::vector<std::size_t> path_start(token_count + 1, 0);
    for (std::size_t i = 0; i < token_count; ++i) {
        const byte_vector& path = document_.token_list.at(i).path.content();
        all_paths.append(path.begin(), path.end());
        path_start[i + 1] = all_paths.size();
    }
    const auto token_path = [&](std::size_t i) {
        return std::string_view(all_paths).substr(path_start[i], path_start[i + 1] - path_start[i]);
    };
    // The token numbers ordered by path, and by number within a path, so
    // that the tokens of one path lie together in token order; taken[k]
    // counts the tokens already matched of the group that begins at k.
    std::vector<std::size_t> by_path(token_count);
    for (std::size_t i = 0; i < token_count; ++i)
        by_path[i] = i;
    std::stable_sort(by_path.begin(), by_path.end(), [&](std::size_t x, std::size_t y) {
        return token_path(x) < token_path(y);
    });
    std::vector<std::size_t> taken(token_count, 0);
    // The first pending token of a path, or token_count.
    const auto take_token = [&](std::string_view path) {
        const auto group = std::lower_bound(
            by_path.begin(), by_path.end(), path,
            [&](std::size_t i, std::string_view wanted) { return token_path(i) < wanted; });
        if (group == by_path.end())
            return token_count;
        const auto first = static_cast<std::size_t>(group - by_path.begin());
        const std::size_t k = first + taken[first];
        if (k >= token_count || token_path(by_path[k]) != path)
            return token_count;
        ++taken[first];
        return by_path[k];
    };

    // Folders on the way found real in this pass, in either tree.
    std::unordered_set<std::string> checked;
    std::deque<std::string> lines;
    for (const std::string& entry : entries) {
        const std::size_t match = take_token(entry);

        if (match == token_count) {
            // An entry no token names is carried over as a folder.
            std::fprintf(stderr, "mkdir : %40s\n", entry.c_str());
            require_inside_tree(old_tree, entry, &checked);
            require_inside_tree(new_tree, entry, &checked);
            const std::string from = join(old_tree, entry);
            const std::string to = join(new_tree, entry);
            tools.make_directory(to);
            const uid_t owner = tools.get_owner(from);
            const gid_t group = tools.get_group(from);
            const std::uint16_t mode = tools.get_mode(from);
            tools.set_owner(to, owner);
            tools.set_group(to, group);
            tools.set_mode(to, mode);
            continue;
        }

        matched[match] = true;
        const PatchToken& token = document_.token_list.at(match);
        switch (operation_code(token.operation)) {
        case orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED:
        case orvgic_patch_parser::PATCH_OP_KEEP: {
            require_inside_tree(old_tree, entry, &checked);
            require_inside_tree(new_tree, entry, &checked);
            const std::string from = join(old_tree, entry);
            const std::string to = join(new_tree, entry);
            const int kind = afc::to_int(token.kind);
            const bool verified =
                operation_code(token.operation) == orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED;
            if (kind == orvgic_patch_parser::KIND_FILE) {
                // A verified file is copied and checked from one reading.
                // A file missing from the old tree is a kept entry that
                // cannot be kept (error_not_allowed_here).
                cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
                if (!copy_kept_file(from, to, verified ? &hash : nullptr))
                    SW_UPDATE_THROW(error_not_allowed_here, 0);
                if (verified) {
                    check_copied_digest(from, hash, token.digest.content());
                    break;
                }
            } else if (kind == orvgic_patch_parser::KIND_DIRECTORY) {
                make_directory_like(tools, from, to);
            } else {
                SW_UPDATE_THROW(error_not_allowed_here, 0);
            }
            if (operation_code(token.operation) == orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED)
                patch_file(old_tree, new_tree, token);
            break;
        }
        case orvgic_patch_parser::PATCH_OP_PATCH:
            patch_file(old_tree, new_tree, token);
            break;
        case orvgic_patch_parser::PATCH_OP_REMOVE_FILE:
            std::fprintf(stderr, "remove: %40s ...", entry.c_str());
            lines.push_front("delete     :" + entry);
            std::fprintf(stderr, "   passed.\n");
            break;
        case orvgic_patch_parser::PATCH_OP_REMOVE_DIRECTORY:
            std::fprintf(stderr, "rmdir : %40s ...", entry.c_str());
            lines.push_front("delete     :" + entry);
            std::fprintf(stderr, "   passed.\n");
            break;
        default:
            std::fprintf(stderr, "ignore: %40s\n", entry.c_str());
            break;
        }
    }

    for (std::size_t i = 0; i < token_count; ++i) {
        if (matched[i])
            continue;
        const PatchToken& token = document_.token_list.at(i);
        const std::string relative(token_path(i));
        const std::string to = join(new_tree, relative);
        switch (operation_code(token.operation)) {
        case orvgic_patch_parser::PATCH_OP_NEW_FILE:
            std::fprintf(stderr, "newfil: %40s ...", relative.c_str());
            require_inside_tree(new_tree, relative);
            create_file(to, token.data.bytes(), token.data.byte_count());
            tools.set_mode(to, static_cast<std::uint16_t>(afc::to_int(token.mode)));
            std::fprintf(stderr, "   passed.\n");
            break;
        case orvgic_patch_parser::PATCH_OP_NEW_DIRECTORY:
            std::fprintf(stderr, "newdir: %40s ...", relative.c_str());
            require_inside_tree(new_tree, relative);
            tools.make_directory(to);
            tools.set_mode(to, static_cast<std::uint16_t>(afc::to_int(token.mode)));
            std::fprintf(stderr, "   passed.\n");
            break;
        default:
            std::fprintf(stderr, "ignore: %40s\n", relative.c_str());
            break;
        }
    }

    if (tools.exists(listing_path))
        SW_UPDATE_RAISE(error_listing_exists, 0, listing_path);
    lines.push_front("post-action:" + format_number("%02X", get_post_action()));
    lines.push_front("old-version:" + format_number("%06d", get_old_version()));
    lines.push_front("new-version:" + format_number("%06d", get_new_version()));
    lines.push_front("so-id      :" + format_number("%06X", get_so_id()));
    lines.push_front("product    :" + format_number("%06X", get_product()));
    std::string listing;
    for (const std::string& line : lines)
        listing += line + "\r\n";
    tools.write_file(listing_path, byte_vector(listing.begin(), listing.end()), 0);
    tools.set_mode(listing_path, 0644);
    batch.sync();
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

    byte_vector original;
    tools.read_file(source, original, 0);
    byte_vector patched;
    if (apply_binary_patch(original, token.data.content(), patched) != binary_patch_result::ok)
        SW_UPDATE_RAISE(error_patch_failed, 0, source);

    tools.write_file(target, patched, 0);
    set_attributes(tools, target, read_attributes(tools, source));

    std::fprintf(stderr, "   done.");
    check_digest(tools, target, token.digest.content(), "check   passed.\n",
                 "check   failed.\n");
}

}  // namespace internal
}  // namespace sw_update
