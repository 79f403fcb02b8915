// A version file's entries, read through the processor's token index.
#include <swupdate/version_listing.h>

#include "processor/processor_default_base_implementation.h"

#include <string>
#include <utility>

namespace sw_update {

version_listing::version_listing(const byte_vector& file)
    : document_(std::make_unique<internal::processor_default_base_implementation>())
{
    document_->load_package(file);
    check();
}

version_listing::version_listing(byte_vector&& file)
    : document_(std::make_unique<internal::processor_default_base_implementation>())
{
    document_->load_package(std::move(file));
    check();
}

version_listing::~version_listing() = default;
version_listing::version_listing(version_listing&&) noexcept = default;
version_listing& version_listing::operator=(version_listing&&) noexcept = default;

void version_listing::check()
{
    // A version file lists what is installed: kept entries only.
    const internal::token_index& tokens = document_->tokens();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const int operation = tokens.operation(i);
        if (operation != orvgic_patch_parser::PATCH_OP_KEEP &&
            operation != orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED)
            SW_UPDATE_RAISE(error_not_allowed_here, 0, std::string(tokens.path(i)));
    }
}

std::size_t version_listing::size() const { return document_->tokens().size(); }

std::string_view version_listing::path(std::size_t i) const { return document_->tokens().path(i); }

bool version_listing::is_folder(std::size_t i) const
{
    return document_->tokens().kind(i) == internal::token_index::kind_folder;
}

std::int32_t version_listing::version() const { return document_->get_new_version(); }

} // namespace sw_update
