// Reading the installed version and checking a component folder against its
// version file.
#include <supprocessor/install_checks.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/byte_vector.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>

#include <cstdio>

namespace {

// Loads the version file at path into processor.
void load_version_file(const std::string& path, sw_update::processor& processor)
{
    sw_update::file_tools tools;
    sw_update::byte_vector bytes;
    // The version file is read whole and loaded as a package, so the processor's versions and file
    // list come from that document.
    tools.read_file(path, bytes, 0);
    processor.load_package(bytes);
}

} // namespace

std::string format_version(std::int32_t number)
{
    // Sixteen bytes hold any 32-bit value; "%06d" zero-pads to six characters, so 42 becomes
    // "000042" and -5 becomes "-00005".
    char text[16];
    std::snprintf(text, sizeof text, "%06d", static_cast<int>(number));
    return text;
}

bool get_version(const std::string& path, std::string& version, const char* prefix)
{
    log_in_progress(prefix);
    // Any exception, of whatever type, ends here: version is cleared, the failure is logged under
    // prefix, and false is returned.
    try {
        sw_update::processor processor;
        load_version_file(path, processor);
        version = format_version(processor.get_new_version());
        log_printf("%s : %s\n", prefix, version.c_str());
        log_done(prefix);
        return true;
    } catch (...) {
        version.clear();
        log_caught_exception(prefix);
    }
    return false;
}

bool check_component(const std::string& folder, const std::string& path, const char* prefix)
{
    return run_step(prefix, [&] {
        // Each check builds its own processor, so nothing loaded for one component carries over to
        // the next.
        sw_update::processor processor;
        load_version_file(path, processor);
        processor.check_files(folder);
        return true;
    });
}

bool installation_passes_checks(const sup_settings& settings, const char* log_prefix,
                                const char* client_prefix, const char* system_prefix)
{
    const std::string& c = settings.client_folder;
    // The client is checked first; when it fails, the system is never looked at.
    if (!check_component(c, c + "/" + CLIENT_VERSION_FILE, client_prefix)) {
        log_printf("%s check quorlix client installation FAILED. \n", log_prefix);
        return false;
    }
    log_printf("%s check quorlix client installation PASSED. \n", log_prefix);
    // The system's version file lies in the client folder too, while its files are checked in
    // system_folder.
    if (!check_component(settings.system_folder, c + "/" + SYSTEM_VERSION_FILE, system_prefix)) {
        log_printf("%s check quorlix system installation FAILED. \n", log_prefix);
        return false;
    }
    log_printf("%s check quorlix system installation PASSED. \n", log_prefix);
    return true;
}
