// Building the next version tree from an update package: the old tree is
// walked entry by entry, each entry is matched with the package's first
// token of its path not yet taken and handled by that token's operation;
// the tokens no entry took are the new tree's new files and folders; the
// applied-patch listing comes last.
//
// Memory stays close to the package's inflated size: the old tree is read
// folder by folder as it is walked (never listed whole), and the tokens are
// matched through their paths where they lie in the inflated buffer.
#include "processor/processor_default_base_implementation.h"

#include "file/file-tools-posix-linux-implementation.h"
#include "processor/pass_tools.h"
#include "processor/tree_paths.h"

#include <swupdate/durable.h>
#include <swupdate/file_tools.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace sw_update {
namespace internal {

using orvgic_patch_parser::PatchToken;

namespace {

// The package's tokens ordered by path, for matching the entries of the
// old tree: an entry takes the first token of its path, in token order,
// that no entry took before; the tokens no entry takes are what the
// package adds. Four octets per token and one bit.
class pending_tokens {
public:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    explicit pending_tokens(const token_index& tokens)
        : tokens_(tokens), by_path_(tokens.size()), taken_(tokens.size(), false)
    {
        for (std::size_t i = 0; i < by_path_.size(); ++i)
            by_path_[i] = static_cast<std::uint32_t>(i);
        // Stable: the tokens of one path stay in token order.
        std::stable_sort(by_path_.begin(), by_path_.end(),
                         [this](std::uint32_t x, std::uint32_t y) {
                             return tokens_.path(x) < tokens_.path(y);
                         });
    }

    // The first token of path not yet taken, now taken; none when there is
    // no such token.
    std::size_t take(std::string_view path)
    {
        auto at = std::lower_bound(by_path_.begin(), by_path_.end(), path,
                                   [this](std::uint32_t i, std::string_view wanted) {
                                       return tokens_.path(i) < wanted;
                                   });
        for (; at != by_path_.end() && tokens_.path(*at) == path; ++at) {
            if (!taken_[*at]) {
                taken_[*at] = true;
                return *at;
            }
        }
        return none;
    }

    bool taken(std::size_t i) const { return taken_[i]; }

private:
    const token_index& tokens_;
    std::vector<std::uint32_t> by_path_;
    std::vector<bool> taken_;
};

std::string format_number(const char* format, std::int32_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// One run of apply_package: one function per kind of entry.
class tree_builder {
public:
    tree_builder(processor_default_base_implementation& processor, const std::string& old_tree,
                 const std::string& new_tree)
        : processor_(processor), tokens_(processor.tokens()), old_tree_(old_tree),
          new_tree_(new_tree), pending_(tokens_)
    {
    }

    // An entry of the old tree, handled by the token it takes.
    void old_entry(const std::string& entry)
    {
        const std::size_t token = pending_.take(entry);
        if (token == pending_tokens::none) {
            carry_over_as_folder(entry);
            return;
        }
        switch (tokens_.operation(token)) {
        case orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED:
        case orvgic_patch_parser::PATCH_OP_KEEP:
            keep(entry, token);
            break;
        case orvgic_patch_parser::PATCH_OP_PATCH:
            processor_.patch_file(old_tree_, new_tree_, tokens_.at(token));
            break;
        case orvgic_patch_parser::PATCH_OP_REMOVE_FILE:
            leave_out(entry, "remove: %40s ...");
            break;
        case orvgic_patch_parser::PATCH_OP_REMOVE_DIRECTORY:
            leave_out(entry, "rmdir : %40s ...");
            break;
        default:
            std::fprintf(stderr, "ignore: %40s\n", entry.c_str());
            break;
        }
    }

    // The tokens no entry took, in token order: new files and folders.
    void new_entries()
    {
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (pending_.taken(i))
                continue;
            switch (tokens_.operation(i)) {
            case orvgic_patch_parser::PATCH_OP_NEW_FILE:
                new_file(i);
                break;
            case orvgic_patch_parser::PATCH_OP_NEW_DIRECTORY:
                new_folder(i);
                break;
            default:
                std::fprintf(stderr, "ignore: %40s\n", std::string(tokens_.path(i)).c_str());
                break;
            }
        }
    }

    // The applied-patch listing: the five header lines, then one line per
    // entry left out, the last one met first; CR LF after each.
    void write_listing(const std::string& listing_path)
    {
        if (tools_.exists(listing_path))
            SW_UPDATE_RAISE(error_listing_exists, 0, listing_path);
        left_out_.push_front("post-action:" + format_number("%02X", processor_.get_post_action()));
        left_out_.push_front("old-version:" + format_number("%06d", processor_.get_old_version()));
        left_out_.push_front("new-version:" + format_number("%06d", processor_.get_new_version()));
        left_out_.push_front("so-id      :" + format_number("%06X", processor_.get_so_id()));
        left_out_.push_front("product    :" + format_number("%06X", processor_.get_product()));
        std::string listing;
        for (const std::string& line : left_out_)
            listing += line + "\r\n";
        tools_.write_file(listing_path, byte_vector(listing.begin(), listing.end()), 0);
        tools_.set_mode(listing_path, 0644);
    }

private:
    // Both places of an entry, each folder on the way to them found real.
    void require_inside(const std::string& relative)
    {
        require_inside_tree(old_tree_, relative, &checked_);
        require_inside_tree(new_tree_, relative, &checked_);
    }

    // An entry no token names becomes a folder with the old entry's owner,
    // group and mode, whatever the old entry is.
    void carry_over_as_folder(const std::string& entry)
    {
        std::fprintf(stderr, "mkdir : %40s\n", entry.c_str());
        require_inside(entry);
        const std::string from = join(old_tree_, entry);
        const std::string to = join(new_tree_, entry);
        tools_.make_directory(to);
        const uid_t owner = tools_.get_owner(from);
        const gid_t group = tools_.get_group(from);
        const std::uint16_t mode = tools_.get_mode(from);
        set_attributes(tools_, to, {mode, owner, group});
    }

    // A kept entry (operation 1 or 9): a file is copied, a folder made
    // like the old one; a verified file is checked from the bytes copied.
    // A kind that is neither, or a file the old tree lacks, cannot be kept.
    void keep(const std::string& entry, std::size_t token)
    {
        require_inside(entry);
        const std::string from = join(old_tree_, entry);
        const std::string to = join(new_tree_, entry);
        const bool verified =
            tokens_.operation(token) == orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED;
        switch (tokens_.kind(token)) {
        case token_index::kind_file: {
            cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
            if (!copy_kept_file(from, to, verified ? &hash : nullptr))
                SW_UPDATE_RAISE(error_not_allowed_here, 0, from);
            if (verified)
                check_copied_digest(from, hash, tokens_.at(token).digest.content());
            return;
        }
        case token_index::kind_folder:
            make_directory_like(tools_, from, to);
            // A folder has no digest: the check fails as for any path that
            // is not a regular file.
            if (verified)
                processor_.patch_file(old_tree_, new_tree_, tokens_.at(token));
            return;
        case token_index::kind_unreadable:
            afc::to_int(tokens_.at(token).kind);  // raises
            [[fallthrough]];
        default:
            SW_UPDATE_RAISE(error_not_allowed_here, 0, from);
        }
    }

    // A removed entry (operation 4 or 6): nothing in the new tree, a line in
    // the listing.
    void leave_out(const std::string& entry, const char* format)
    {
        std::fprintf(stderr, format, entry.c_str());
        left_out_.push_front("delete     :" + entry);
        std::fprintf(stderr, "   passed.\n");
    }

    void new_file(std::size_t token)
    {
        const std::string relative(tokens_.path(token));
        std::fprintf(stderr, "newfil: %40s ...", relative.c_str());
        require_inside_tree(new_tree_, relative);
        const std::string to = join(new_tree_, relative);
        const PatchToken& t = tokens_.at(token);
        create_file(to, t.data.bytes(), t.data.byte_count());
        tools_.set_mode(to, static_cast<std::uint16_t>(afc::to_int(t.mode)));
        std::fprintf(stderr, "   passed.\n");
    }

    void new_folder(std::size_t token)
    {
        const std::string relative(tokens_.path(token));
        std::fprintf(stderr, "newdir: %40s ...", relative.c_str());
        require_inside_tree(new_tree_, relative);
        const std::string to = join(new_tree_, relative);
        tools_.make_directory(to);
        tools_.set_mode(to, static_cast<std::uint16_t>(afc::to_int(tokens_.at(token).mode)));
        std::fprintf(stderr, "   passed.\n");
    }

    processor_default_base_implementation& processor_;
    const token_index& tokens_;
    const std::string& old_tree_;
    const std::string& new_tree_;
    file_tools tools_;
    pending_tokens pending_;
    // Folders on the way found real in this run, in either tree.
    std::unordered_set<std::string> checked_;
    // The listing's lines, the last entry left out first.
    std::deque<std::string> left_out_;
};

} // namespace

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
    struct stat made;
    if (::stat(new_tree.c_str(), &made) != 0)
        SW_UPDATE_RAISE(error_stat_failed, errno, new_tree);

    tree_builder build(*this, old_tree, new_tree);
    // A new tree placed inside the old one is not part of it: it is not
    // walked into while it is being built.
    walk_tree(old_tree, [&build](const std::string& entry) { build.old_entry(entry); }, &made);
    build.new_entries();
    build.write_listing(listing_path);
    batch.sync();
}

}  // namespace internal
}  // namespace sw_update
