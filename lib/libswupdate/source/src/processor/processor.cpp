// The processor facade and its factory.
#include <swupdate/processor.h>

#include "processor/processor_default_base_implementation.h"

#include <utility>

namespace sw_update {

processor_interface::~processor_interface() = default;

// Moves the caller's buffer into a local, so it is emptied and the bytes are freed when this call
// returns. The bytes are then handed to the const-reference overload, which is what an
// implementation that does not override this one uses.
void processor_interface::load_package(byte_vector&& data)
{
    const byte_vector owned(std::move(data));
    load_package(owned);
}

// Uses factory id 0, the only id create_processor_implementation accepts.
processor::processor() : implementation_(create_processor_implementation(0)) {}

// Takes ownership of implementation, which the destructor deletes. A null pointer is accepted, and
// every forwarding call then throws error_no_implementation.
processor::processor(processor_interface* implementation) : implementation_(implementation) {}

processor::~processor()
{
    if (implementation_ != nullptr) {
        delete implementation_;
        implementation_ = nullptr;
    }
}

// Opens each forwarding method. It expands to an unbraced if statement, so it must stand as a
// statement of its own.
#define SW_UPDATE_REQUIRE_IMPLEMENTATION() \
    if (implementation_ == nullptr)        \
    SW_UPDATE_THROW(error_no_implementation, 0)

std::int32_t processor::get_so_id()
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    return implementation_->get_so_id();
}

std::int32_t processor::get_product()
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    return implementation_->get_product();
}

std::int32_t processor::get_post_action()
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    return implementation_->get_post_action();
}

std::int32_t processor::get_old_version()
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    return implementation_->get_old_version();
}

std::int32_t processor::get_new_version()
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    return implementation_->get_new_version();
}

void processor::apply_package(const std::string& old_tree, const std::string& new_tree,
                              const std::string& listing_path)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->apply_package(old_tree, new_tree, listing_path);
}

void processor::check_files(const std::string& folder)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->check_files(folder);
}

void processor::copy_files(const std::string& source, const std::string& target)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->copy_files(source, target);
}

void processor::delete_files(const std::string& folder)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->delete_files(folder);
}

void processor::replace_files(const std::string& source, const std::string& target)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->replace_files(source, target);
}

void processor::load_package(const byte_vector& data)
{
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->load_package(data);
}

// Takes the caller's bytes before the implementation check, so the caller's vector is emptied even
// when error_no_implementation is thrown.
void processor::load_package(byte_vector&& data)
{
    byte_vector owned(std::move(data));
    SW_UPDATE_REQUIRE_IMPLEMENTATION();
    implementation_->load_package(std::move(owned));
}

processor_interface* create_processor_implementation(std::int32_t id)
{
    // Any id other than 0 is refused. For id 0 the caller owns the returned object, and processor
    // deletes it in its destructor.
    if (id != 0)
        SW_UPDATE_THROW(error_bad_processor_id, 0);
    return new internal::processor_default_base_implementation();
}

}  // namespace sw_update
