// Command line of the update processor.
#include <supprocessor/command_line.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_ids.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr std::size_t NAME_LIMIT = 1023;

void trim_one_separator(std::string& folder)
{
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
}

void list_parameters(int argc, char** argv)
{
    const char* const p = PREFIX_PROCESS_PARAMETERS;
    log_in_progress(p);
    log_printf("%s all parameters: ", p);
    for (int i = 1; i < argc; ++i)
        log_printf("%s ", argv[i]);
    log_printf("\n");
    log_printf("%s user_folder:   '%s'\n", p, settings.user_folder.c_str());
    log_printf("%s client_folder: '%s'\n", p, settings.client_folder.c_str());
    log_printf("%s system_folder: '%s'\n", p, settings.system_folder.c_str());
    switch (settings.run_state) {
    case NORMAL_RUN:
        log_printf("%s run_state:   NORMAL_RUN\n", p);
        break;
    case APPLY_RUN:
        log_printf("%s run_state:   APPLY_RUN\n", p);
        log_printf("%s processed_client_version: '%s'\n", p,
                   settings.processed_client_version.c_str());
        log_printf("%s processed_system_version: '%s'\n", p,
                   settings.processed_system_version.c_str());
        break;
    case ROLLBACK_RUN:
        log_printf("%s run_state:   ROLLBACK_RUN\n", p);
        break;
    case USER_DEL_RUN:
        log_printf("%s run_state:   USER_DEL_RUN\n", p);
        break;
    }
    log_done(p);
}

// The checks shared by every run state, in their order; logs the first
// failure. The processed versions are checked between the folders and the
// ids, and only for the apply run.
bool folders_given()
{
    const char* const p = PREFIX_CHECK_PARAMETERS;
    if (settings.user_folder.empty()) {
        log_printf("%s Error: user folder was not specified\n", p);
        return false;
    }
    if (settings.system_folder.empty()) {
        log_printf("%s Error: system folder was not specified\n", p);
        return false;
    }
    if (settings.client_folder.empty()) {
        log_printf("%s Error: client folder was not specified\n", p);
        return false;
    }
    return true;
}

bool ids_given()
{
    if (settings.uid == ID_NOT_A_NUMBER || settings.gid == ID_NOT_A_NUMBER) {
        log_printf("%s Error: uid/gid is not a number (uid '%s', gid '%s')\n",
                   PREFIX_CHECK_PARAMETERS, settings.uid_text.c_str(), settings.gid_text.c_str());
        return false;
    }
    if (settings.uid == ID_NOT_GIVEN || settings.gid == ID_NOT_GIVEN) {
        log_printf("%s Error: uid/gid was not specified\n", PREFIX_CHECK_PARAMETERS);
        return false;
    }
    return true;
}

bool processed_versions_good()
{
    const char* const p = PREFIX_CHECK_PARAMETERS;
    const std::string& pcv = settings.processed_client_version;
    const std::string& psv = settings.processed_system_version;
    if (pcv.empty() || psv.empty() || pcv != psv) {
        log_printf("%s Error: bad processed versions ... \n", p);
        log_printf("%s Error:    processed_client_version = '%s'\n", p, pcv.c_str());
        log_printf("%s Error:    processed_system_version = '%s'\n", p, psv.c_str());
        return false;
    }
    return true;
}

} // namespace

std::int32_t leading_decimal(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void store_program_name(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr) {
        settings.program_name.clear();
        return;
    }
    std::string path(argv[0]);
    if (path.size() > NAME_LIMIT)
        path.resize(NAME_LIMIT);
    const std::size_t separator = path.find_last_of("/\\");
    settings.program_name =
        separator == std::string::npos ? path : path.substr(separator + 1);
}

bool read_parameters(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option(argv[i]);
        std::string* one_value = nullptr;
        std::int32_t* number = nullptr;
        if (option == "--client-folder") {
            one_value = &settings.client_folder;
        } else if (option == "--user-folder") {
            one_value = &settings.user_folder;
        } else if (option == "--system-folder") {
            one_value = &settings.system_folder;
        } else if (option == "--uid") {
            one_value = &settings.uid_text;
            number = &settings.uid;
        } else if (option == "--gid") {
            one_value = &settings.gid_text;
            number = &settings.gid;
        } else if (option == "--apply") {
            settings.run_state = APPLY_RUN;
            if (i + 2 >= argc)
                break;
            settings.processed_client_version = argv[++i];
            settings.processed_system_version = argv[++i];
        } else if (option == "--xterm") {
            settings.xterm = 1;
        } else if (option == "--rollback") {
            settings.run_state = ROLLBACK_RUN;
        } else if (option == "--no-user-check") {
            settings.no_user_check = 1;
        } else if (option == "--user-delete") {
            settings.run_state = USER_DEL_RUN;
        } else if (option == "--user-delete-currentuser") {
            settings.user_delete_currentuser = 1;
        }
        // "--watchdog", "--help" and unknown words are skipped.

        if (one_value != nullptr) {
            if (i + 1 >= argc)
                return false;  // value missing: no log, no listing
            *one_value = argv[++i];
            if (number != nullptr) {
                // An id is a number or nothing: "x" must never read as root.
                const std::optional<std::int32_t> id = parse_id(*one_value);
                *number = id ? *id : ID_NOT_A_NUMBER;
                if (!id)
                    std::fprintf(stderr, "%s: %s '%s' is not a number\n",
                                 settings.program_name.c_str(), option.c_str(),
                                 one_value->c_str());
            }
        }
    }
    return true;
}

void start_log(int argc, char** argv)
{
    open_log(settings.user_folder + "/" + LOG_FILE_NAME);
    list_parameters(argc, argv);
}

void process_parameters(int argc, char** argv)
{
    if (read_parameters(argc, argv))
        start_log(argc, argv);
}

int check_parameters()
{
    trim_one_separator(settings.user_folder);
    trim_one_separator(settings.client_folder);
    trim_one_separator(settings.system_folder);

    const char* const p = PREFIX_CHECK_PARAMETERS;
    log_in_progress(p);

    if (settings.run_state == APPLY_RUN) {
        log_printf("%s run state: APPLY_RUN\n", p);
        if (!folders_given() || !processed_versions_good() || !ids_given())
            return 0;
        log_printf("%s processed_client_version = '%s'\n", p,
                   settings.processed_client_version.c_str());
        log_printf("%s processed_system_version = '%s'\n", p,
                   settings.processed_system_version.c_str());
    } else {
        if (settings.run_state == ROLLBACK_RUN)
            log_printf("%s run state: ROLLBACK_RUN\n", p);
        else
            log_printf("%s run state: NORMAL_RUN\n", p);
        if (!folders_given() || !ids_given())
            return 0;
    }

    log_printf("%s user_folder:   '%s'\n", p, settings.user_folder.c_str());
    log_printf("%s client_folder: '%s'\n", p, settings.client_folder.c_str());
    log_printf("%s system_folder: '%s'\n", p, settings.system_folder.c_str());
    log_done(p);
    return 1;
}
