// Pop-ups through the message program, stopping programs by name and the
// signals to the controller process. Every operation catches its own
// failures: a pop-up that cannot be shown never stops a run.
#include <supprocessor/popups.h>

#include <supprocessor/msg_program.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/file_tools.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

program_stopper& stopper_seam()
{
    static program_stopper stopper;
    return stopper;
}

shell_runner& shell_seam()
{
    static shell_runner runner;
    return runner;
}

void stop_program(const std::string& name, const std::string& scratch_folder)
{
    if (stopper_seam()) {
        stopper_seam()(name, scratch_folder);
        return;
    }
    sw_update::file_tools tools;
    tools.kill_process(name, scratch_folder);
}

// The command texts are constants; no outside text reaches the shell.
void run_shell(const std::string& command)
{
    if (shell_seam()) {
        shell_seam()(command);
        return;
    }
    std::fflush(stderr);
    std::fflush(stdout);
    const int ignored = std::system(command.c_str());
    (void)ignored;
}

} // namespace

void set_program_stopper(program_stopper stopper)
{
    stopper_seam() = std::move(stopper);
}

void set_shell_runner(shell_runner runner)
{
    shell_seam() = std::move(runner);
}

void popup_informational(const std::string& text)
{
    const char* path = settings.msg_program_path.c_str();
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_informational   ] Launch the app '%s'\n", path);
        log_printf("[ popup_informational   ]    construct paramters list ... \n");
        const sw_update::string_list arguments = msg_message_arguments(text);
        log_printf("[ popup_informational   ] launch in progress ...\n");
        flush_log();
        tools.launch_blocking_process(settings.msg_program_path, arguments, 0);
        log_printf("[ popup_informational   ] DONE\n");
    } catch (...) {
        log_printf("[ popup_informational   ] Error launching %s\n", path);
    }
}

question_answer popup_question(const std::string& text)
{
    const char* path = settings.msg_program_path.c_str();
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_yesno           ] Launch the app '%s'\n", path);
        flush_log();
        const int status = tools.launch_blocking_process(settings.msg_program_path,
                                                         msg_question_arguments(text), 0);
        log_printf("[ popup_yesno           ] DONE\n");
        flush_log();
        return status == MSG_ANSWER_FIRST_BUTTON ? ANSWER_YES : ANSWER_NO;
    } catch (...) {
        log_printf("[ popup_informational   ] Error launching %s\n", path);
        flush_log();
    }
    return ANSWER_NONE;
}

int popup_yesno(const std::string& text)
{
    return popup_question(text) == ANSWER_YES ? 1 : 0;
}

void popup_plswait(const std::string& text)
{
    settings.plswait_pid = 0;
    try {
        sw_update::file_tools tools;
        flush_log();
        settings.plswait_pid = static_cast<std::int32_t>(
            tools.launch_process(settings.msg_program_path, msg_message_arguments(text), 0));
        log_printf("[ popup_plswait         ] DONE\n");
        flush_log();
    } catch (...) {
        log_printf("[ popup_plswait   ] Error launching %s\n", settings.msg_program_path.c_str());
        flush_log();
    }
}

void popup_plswait_kill()
{
    try {
        sw_update::file_tools tools;
        log_printf("[ popup_plswait         ] kill the app '%s'\n",
                   settings.msg_program_path.c_str());
        log_printf("[popup_plswait          ] killing process: %d\n",
                   static_cast<int>(settings.plswait_pid));
        if (settings.plswait_pid != 0)
            tools.kill_pid(static_cast<pid_t>(settings.plswait_pid));
        settings.plswait_pid = 0;
        log_printf("[ popup_plswait         ] DONE\n");
    } catch (...) {
        log_printf("[ popup_informational   ] Error killing %s\n",
                   settings.msg_program_path.c_str());
    }
}

void kill_process(const std::string& name)
{
    try {
        log_printf("[ kill_process         ] kill the app '%s'\n", name.c_str());
        stop_program(name, settings.client_folder);
        log_printf("[ kill_process        ] DONE\n");
        flush_log();
    } catch (...) {
        log_printf("[ kill_process   ] Error killing %s\n", name.c_str());
        flush_log();
    }
}

void signal_controller_term()
{
    run_shell("killall -SIGTERM quorlix-controller");
}

void signal_controller_hup()
{
    run_shell("killall -SIGHUP quorlix-controller");
}
