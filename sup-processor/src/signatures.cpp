// Signature checks through the mail engine and the cut of the signature
// block. The update processor never verifies a signature itself: a package
// is used only after the engine answered 0 for it.
#include <supprocessor/signatures.h>

#include <supprocessor/mail_program.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_programs.h>

#include <swupdate/file_tools.h>

#include <algorithm>
#include <cstring>

namespace {

// The engine's answer in words, for the log and the run's outcome.
std::string answer_text(int status)
{
    // A status that was not a normal exit is read as -128 minus the signal number: -137 gives
    // "killed by signal 9".
    if (!sw_update::exited_normally(status))
        return "killed by signal " + std::to_string(-128 - status);
    return "status " + std::to_string(status);
}

} // namespace

// Every client package, then every system package, is handed to the mail engine as the session's
// user; true only if each answered MAIL_SIGNATURE_VALID, otherwise signature_refusal holds why.
bool check_sup_signatures(sup_settings& settings)
{
    const char* prefix = PREFIX_CHECK_SUP_SIGNATURES;
    // Cleared so a refusal from an earlier call is not reported again; the catch blocks below fill
    // it only while it is still empty.
    settings.signature_refusal.clear();
    try {
        sw_update::file_tools tools;
        log_in_progress(prefix);
        const std::string updates = settings.client_folder + "/" + UPDATES_FOLDER;

        std::vector<std::string> packages(settings.client_packages);
        packages.insert(packages.end(), settings.system_packages.begin(),
                        settings.system_packages.end());
        log_printf("%s number of sup files for signature checking %d\n", prefix,
                   static_cast<int>(packages.size()));

        const std::string engine = mail_program_path(settings.client_folder);
        for (const std::string& name : packages) {
            const sw_update::string_list arguments = mail_verify_arguments(updates + "/" + name);
            log_printf("%s orvtra path: %s %s %s\n", prefix, engine.c_str(),
                       arguments[0].c_str(), arguments[1].c_str());
            flush_log();
            const int status = run_for_user(settings.session, tools, engine, arguments);
            log_printf("%s quorlix-mail return value = %d\n", prefix, status);
            if (status == MAIL_SIGNATURE_VALID)
                continue;
            settings.signature_refusal = answer_text(status);
            log_printf("%s the engine did not accept '%s' as valid: %s.\n", prefix, name.c_str(),
                       settings.signature_refusal.c_str());
            // Only MAIL_SIGNATURE_INVALID deletes the set; any other refusal, such as a killed
            // engine, leaves the files but still fails the check.
            if (status == MAIL_SIGNATURE_INVALID) {
                // One forged package taints the whole set: none of it is kept.
                for (const std::string& doomed : packages)
                    tools.remove_file(updates + "/" + doomed);
            }
            // The first refusal ends the check, so later packages go unchecked.
            return false;
        }
        log_printf("%s verification of signatures PASSED.\n", prefix);
        return true;
    } catch (const sw_update::exception& e) {
        log_caught_exception(prefix);
        if (settings.signature_refusal.empty())
            settings.signature_refusal = "not run: error " + std::to_string(e.get_code());
    } catch (...) {
        log_printf("%s error:  eXception caught.\n", prefix);
        log_exception_message(prefix);
        if (settings.signature_refusal.empty())
            settings.signature_refusal = "not run";
    }
    return false;
}

// Cuts data at the first SIGNATURE_ARMOUR found in its last SIGNATURE_WINDOW bytes, dropping the
// armour and all after it; false, with data untouched, when data is no longer than the armour or
// no armour is found.
bool strip_signature(sw_update::byte_vector& data)
{
    const std::size_t n = data.size();
    const std::size_t m = SIGNATURE_ARMOUR_LENGTH;
    if (n <= m)
        return false;
    // With n of at least SIGNATURE_WINDOW the search starts that many bytes from the end: n of 100
    // with a window of 64 starts at 36.
    const std::size_t window_start = n > SIGNATURE_WINDOW - 1 ? n - SIGNATURE_WINDOW : 0;
    // p + m <= n keeps each compare inside data, so a tail shorter than the armour is never read.
    for (std::size_t p = window_start, tried = 0; tried < SIGNATURE_WINDOW && p + m <= n;
         ++p, ++tried) {
        if (std::memcmp(data.data() + p, SIGNATURE_ARMOUR, m) == 0) {
            data.resize(p);
            return true;
        }
    }
    return false;
}
