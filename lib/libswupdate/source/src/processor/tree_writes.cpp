// The entries a package's next version tree will hold, by the rules
// apply_package builds it with (next_version_tree.cpp).
#include <swupdate/tree_writes.h>

#include "patch/binary_patch.h"
#include "processor/processor_default_base_implementation.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sw_update {

using orvgic_patch_parser::PatchToken;

namespace {

// The listing's line for each entry left out: label, path, CR LF.
constexpr std::uint64_t LISTING_LINE = 12 + 2;
// The five header lines: a label, a number of at most ten digits, CR LF.
constexpr std::uint64_t LISTING_HEADER = 5 * (12 + 10 + 2);

tree_entry file_of(std::uint64_t size) { return tree_entry{false, size}; }

const tree_entry FOLDER{true, 0};

} // namespace

next_tree next_tree_entries(byte_vector&& package, const tree_entries& old_tree)
{
    internal::processor_default_base_implementation document;
    document.load_package(std::move(package));
    const internal::token_index& tokens = document.tokens();

    // Each path's tokens in token order: an old entry takes the first of
    // its path; the ones no entry takes are what the package adds.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_path;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        by_path[tokens.path(i)].push_back(i);
    std::vector<bool> taken(tokens.size(), false);

    next_tree out;
    out.new_version = document.get_new_version();
    out.listing_size = LISTING_HEADER;
    // Two writes to one path fail at the second; the larger stands for
    // either.
    const auto put = [&out](const std::string& path, const tree_entry& entry) {
        tree_entry& at = out.entries[path];
        at.folder = at.folder || entry.folder;
        at.size = std::max(at.size, entry.size);
    };

    for (const auto& [path, old] : old_tree) {
        const auto found = by_path.find(path);
        std::size_t token = tokens.size();
        if (found != by_path.end()) {
            for (const std::size_t i : found->second) {
                if (!taken[i]) {
                    token = i;
                    taken[i] = true;
                    break;
                }
            }
        }
        if (token == tokens.size()) {
            put(path, FOLDER);  // no token names it: carried over as a folder
            continue;
        }
        switch (tokens.operation(token)) {
        case orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED:
        case orvgic_patch_parser::PATCH_OP_KEEP:
            if (tokens.kind(token) == internal::token_index::kind_folder)
                put(path, FOLDER);
            else
                put(path, file_of(old.size));
            break;
        case orvgic_patch_parser::PATCH_OP_PATCH:
            put(path, file_of(internal::binary_patch_output_size(tokens.at(token).data.content())));
            break;
        case orvgic_patch_parser::PATCH_OP_REMOVE_FILE:
        case orvgic_patch_parser::PATCH_OP_REMOVE_DIRECTORY:
            out.listing_size += LISTING_LINE + path.size();
            break;
        default:
            break;  // ignored: nothing written
        }
    }

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (taken[i])
            continue;
        switch (tokens.operation(i)) {
        case orvgic_patch_parser::PATCH_OP_NEW_FILE: {
            const PatchToken& t = tokens.at(i);
            put(std::string(tokens.path(i)), file_of(t.data.byte_count()));
            break;
        }
        case orvgic_patch_parser::PATCH_OP_NEW_DIRECTORY:
            put(std::string(tokens.path(i)), FOLDER);
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace sw_update
