// Update package names and the list operations over them.
#include <supprocessor/package_names.h>

#include <swupdate/file_tools.h>

#include <algorithm>

// Finds field i by counting every '-' and '.' after the last '/' or '\' and keeping the characters
// that come after i of them. For "dir/a-b.c" with i 1 it gives "b". Two separators in a row give
// an empty field, and an i past the last separator gives "".
std::string sup_package_name::field(std::size_t i) const
{
    const std::size_t separator = name_.find_last_of("/\\");
    const std::size_t start = separator == std::string::npos ? 0 : separator + 1;
    std::string result;
    std::size_t counter = 0;
    for (std::size_t pos = start; pos < name_.size(); ++pos) {
        const char c = name_[pos];
        if (c == '-' || c == '.')
            ++counter;
        else if (counter == i)
            result += c;
    }
    return result;
}

bool sup_package_name::is_valid() const
{
    // A name passes only when each checked field, taken by its fixed index, holds one of the
    // listed words; the first field that does not match rejects it.
    if (field(FIELD_PRODUCT) != "quorlix")
        return false;
    if (field(FIELD_SUFFIX) != "sup")
        return false;
    const std::string component = field(FIELD_COMPONENT);
    if (component != "client" && component != "system")
        return false;
    const std::string platform = field(FIELD_PLATFORM);
    if (platform != "win" && platform != "lin" && platform != "mac")
        return false;
    const std::string cpu = field(FIELD_CPU);
    return cpu == "x86" || cpu == "ppc";
}

std::string package_name_field(const std::string& name, std::size_t i)
{
    return sup_package_name(name).field(i);
}

void validate_package_names(std::vector<std::string>& list, const std::string& updates_folder)
{
    std::vector<std::string> names;
    // The swap leaves list empty, so it is filled again with only the names kept, in their given
    // order.
    names.swap(list);
    sw_update::file_tools tools;
    for (const std::string& name : names) {
        if (sup_package_name(name).is_valid()) {
            list.push_back(name);
            continue;
        }
        // Whatever lies there goes as itself: a folder with its content, a
        // file, or a link (dangling or not) as the link, never what it names.
        tools.remove_tree(updates_folder + "/" + name, 1);
    }
}

void filter_packages(std::vector<std::string>& list, const std::string& updates_folder,
                     const std::string& current_version)
{
    validate_package_names(list, updates_folder);
    std::vector<std::string> names;
    names.swap(list);
    sw_update::file_tools tools;
    for (const std::string& name : names) {
        // The versions are compared as strings, so this matches numeric order only for digit
        // strings of equal length. For example, "100200" <= "100300" keeps the name, while a
        // from-version below the current one has its file removed.
        if (current_version <= package_name_field(name, FIELD_FROM_VERSION))
            list.push_back(name);
        else
            tools.remove_file(updates_folder + "/" + name);
    }
}

void sort_package_names(std::vector<std::string>& list)
{
    // A stable sort places each name before the first strictly greater one
    // already placed, so equal names keep the order they were given in.
    std::stable_sort(list.begin(), list.end());
}

bool check_sup_chain(const std::vector<std::string>& list)
{
    // An empty list is no chain. A single name has no pair to check and passes.
    if (list.empty())
        return false;
    // Any exception from reading a field counts as a broken chain, never as a failure of the
    // caller.
    try {
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (package_name_field(list[i - 1], FIELD_TO_VERSION) !=
                package_name_field(list[i], FIELD_FROM_VERSION))
                return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

void filter_backup_versions(std::vector<std::string>& list, const std::string& bound)
{
    std::vector<std::string> names;
    names.swap(list);
    for (const std::string& name : names) {
        // Keeps only six-digit names. An empty bound keeps all of them; otherwise only those
        // strictly below it as strings, so bound "020000" keeps "019999" and drops "020000".
        const bool six_digits =
            name.size() == 6 &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (six_digits && (bound.empty() || name < bound))
            list.push_back(name);
    }
}
