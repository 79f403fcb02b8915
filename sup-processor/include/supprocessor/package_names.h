// Update package names: product-component-platform-cpu-from-to.sup, read as
// fields, and the list operations discovery and rollback build on them.
//
// Versions are six-digit texts ("%06d") compared as texts (byte by byte, then
// by length), which for six digits is their numeric order.
#ifndef SUPPROCESSOR_PACKAGE_NAMES_H
#define SUPPROCESSOR_PACKAGE_NAMES_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Field numbers of a package name.
enum package_field : std::size_t {
    FIELD_PRODUCT = 0,
    FIELD_COMPONENT = 1,
    FIELD_PLATFORM = 2,
    FIELD_CPU = 3,
    FIELD_FROM_VERSION = 4,
    FIELD_TO_VERSION = 5,
    FIELD_SUFFIX = 6
};

// One package file name; only the text after the last '/' or '\' counts.
class sup_package_name {
public:
    explicit sup_package_name(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // Field i; every '-' and '.' ends a field. Empty when absent.
    std::string field(std::size_t i) const;

    // Product "quorlix", suffix "sup", component "client"/"system",
    // platform "win"/"lin"/"mac", cpu "x86"/"ppc"; versions are not examined.
    bool is_valid() const;

private:
    std::string name_;
};

std::string package_name_field(const std::string& name, std::size_t i);

// Keeps the valid names in their order; every other entry is removed from
// updates_folder (a folder with everything below it). A failed removal throws
// sw_update::exception and leaves the list with the names accepted so far.
void validate_package_names(std::vector<std::string>& list, const std::string& updates_folder);

// Validation, then removes (as files) the packages whose from version is
// below current_version. Throws like validate_package_names.
void filter_packages(std::vector<std::string>& list, const std::string& updates_folder,
                     const std::string& current_version);

// Ascending text order; equal names keep their order.
void sort_package_names(std::vector<std::string>& list);

// True when the list is not empty and each name's to version equals the
// next name's from version. Never throws.
bool check_sup_chain(const std::vector<std::string>& list);

// Keeps only names of exactly six decimal digits, and when bound is not empty
// only those below it. Touches nothing on disk.
void filter_backup_versions(std::vector<std::string>& list, const std::string& bound);

#endif
