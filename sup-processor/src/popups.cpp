// Pop-ups through the message program, stopping programs by name and the
// signals to the controller process. Every operation catches its own
// failures: a pop-up that cannot be shown never stops a run.
#include <supprocessor/popups.h>

#include <supprocessor/msg_program.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_programs.h>

#include <platformprocess/process.h>
#include <swupdate/file_tools.h>

#include <csignal>
#include <utility>

namespace {

// Both seams are statics inside functions, built empty on first use. While a seam holds a
// callable, it replaces the real stop or signal for the rest of the process.
program_stopper& stopper_seam()
{
    static program_stopper stopper;
    return stopper;
}

program_signaller& signaller_seam()
{
    static program_signaller signaller;
    return signaller;
}

// With a stopper set, the real kill_process is never called. Whatever the stopper throws goes to
// the caller.
void stop_program(const std::string& name, const std::string& folder)
{
    if (stopper_seam()) {
        stopper_seam()(name, folder);
        return;
    }
    sw_update::file_tools tools;
    tools.kill_process(name, folder);
}

void signal_controller(const sup_settings& settings, int signal)
{
    // The owner is worked out before either path, so the signaller receives the same owner the
    // real signal would use.
    const uid_t owner = run_user(settings);
    if (signaller_seam()) {
        signaller_seam()(CONTROLLER_PROGRAM, signal, owner);
        return;
    }
    // Only the real signal is guarded here. An exception from a signaller set through
    // set_program_signaller goes to the caller.
    try {
        platformprocess::signal_by_name(CONTROLLER_PROGRAM, signal, owner);
    } catch (...) {
        // The controller learns nothing; the run's outcome stands.
    }
}

} // namespace

void set_program_stopper(program_stopper stopper)
{
    // Storing a stopper that tests false puts the real kill_process back in use; the same holds
    // for the signaller below.
    stopper_seam() = std::move(stopper);
}

void set_program_signaller(program_signaller signaller)
{
    signaller_seam() = std::move(signaller);
}

bool popup_informational(const sup_settings& settings, const std::string& text)
{
    const char* path = settings.msg_program_path.c_str();
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_informational   ] Launch the app '%s'\n", path);
        log_printf("[ popup_informational   ]    construct paramters list ... \n");
        const sw_update::string_list arguments = msg_message_arguments(text);
        log_printf("[ popup_informational   ] launch in progress ...\n");
        // The log is flushed before the launch, because run_for_user returns only with the
        // program's status.
        flush_log();
        const int status = run_for_user(settings.session, tools, settings.msg_program_path, arguments);
        log_printf("[ popup_informational   ] DONE\n");
        // -1 is also the message program's own exit status 255: counted as
        // not started, which at worst tells the user once more.
        return status != -1;
    } catch (...) {
        log_printf("[ popup_informational   ] Error launching %s\n", path);
        log_exception_message("[ popup_informational   ]");
    }
    return false;
}

question_answer popup_question(const sup_settings& settings, const std::string& text)
{
    const char* path = settings.msg_program_path.c_str();
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_yesno           ] Launch the app '%s'\n", path);
        flush_log();
        const int status = run_for_user(settings.session, tools, settings.msg_program_path,
                                        msg_question_arguments(text));
        log_printf("[ popup_yesno           ] DONE\n");
        flush_log();
        // Only the first-button status is a Yes. Every other status, including -1 from a program
        // that did not start, is a No. ANSWER_NONE comes only from an exception.
        return status == MSG_ANSWER_FIRST_BUTTON ? ANSWER_YES : ANSWER_NO;
    } catch (...) {
        log_printf("[ popup_informational   ] Error launching %s\n", path);
        log_exception_message("[ popup_informational   ]");
        flush_log();
    }
    return ANSWER_NONE;
}

bool popup_yesno(const sup_settings& settings, const std::string& text)
{
    // A No and no answer both give false here; callers that must tell them apart use
    // popup_question.
    return popup_question(settings, text) == ANSWER_YES;
}

void popup_plswait(sup_settings& settings, const std::string& text)
{
    // Cleared first so that a launch that throws leaves 0, which popup_plswait_kill reads as
    // nothing to stop.
    settings.plswait_pid = 0;
    try {
        sw_update::file_tools tools;
        flush_log();
        // start_for_user does not wait for the program. Its id is kept in settings for
        // popup_plswait_kill.
        settings.plswait_pid = static_cast<std::int32_t>(start_for_user(
            settings.session, tools, settings.msg_program_path, msg_message_arguments(text)));
        log_printf("[ popup_plswait         ] DONE\n");
        flush_log();
    } catch (...) {
        log_printf("[ popup_plswait   ] Error launching %s\n", settings.msg_program_path.c_str());
        log_exception_message("[ popup_plswait   ]");
        flush_log();
    }
}

void popup_plswait_kill(sup_settings& settings)
{
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_plswait         ] kill the app '%s'\n",
                   settings.msg_program_path.c_str());
        log_printf("[popup_plswait          ] killing process: %d\n",
                   static_cast<int>(settings.plswait_pid));
        // 0 means no pop-up was started. After a stop the id goes back to 0, so a second call
        // stops nothing; when kill_pid throws, the id stays set.
        if (settings.plswait_pid != 0)
            tools.kill_pid(static_cast<pid_t>(settings.plswait_pid));
        settings.plswait_pid = 0;
        log_printf("[ popup_plswait         ] DONE\n");
    } catch (...) {
        log_printf("[ popup_informational   ] Error killing %s\n",
                   settings.msg_program_path.c_str());
        log_exception_message("[ popup_informational   ]");
    }
}

void kill_process(const sup_settings& settings, const std::string& name)
{
    try {
        log_printf("[ kill_process         ] kill the app '%s'\n", name.c_str());
        stop_program(name, settings.client_folder);
        log_printf("[ kill_process        ] DONE\n");
        flush_log();
    } catch (...) {
        log_printf("[ kill_process   ] Error killing %s\n", name.c_str());
        log_exception_message("[ kill_process   ]");
        flush_log();
    }
}

void signal_controller_term(const sup_settings& settings)
{
    // SIGTERM and SIGHUP both go through signal_controller, so they reach the controller under the
    // run's user, or the signaller when one is set.
    signal_controller(settings, SIGTERM);
}

void signal_controller_hup(const sup_settings& settings)
{
    signal_controller(settings, SIGHUP);
}
