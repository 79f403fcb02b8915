// Pop-ups through the message program and stopping other programs.
//
// The update processor has no window: each pop-up starts the message program
// (settings.msg_program_path) for the run's user, with a text that begins
// with its button words and carries line breaks as the two characters
// backslash and n. No operation here throws; failures are logged and the run
// goes on.
#ifndef SUPPROCESSOR_POPUPS_H
#define SUPPROCESSOR_POPUPS_H

#include <sys/types.h>

#include <functional>
#include <string>

struct sup_settings;

// Pop-up texts. "Followed by" texts get a value appended directly.
// Corrupted installation (normal run, apply run).
constexpr char POPUP_INSTALLATION_CORRUPTED[] =
    "#OK Your Quorlix installation is corrupted.\\nPlease reinstall Quorlix Mail.";
// No rights to write the installation; followed by the client version.
constexpr char POPUP_NEED_ADMIN_RIGHTS[] =
    "#OK You need to be logged in as a user with full administrative rights for\\n"
    "this computer before you can use the software update feature of Quorlix Mail.\\n"
    "Current version: ";
// Please wait while staging: POPUP_PROCESSING_UPDATES "\n" POPUP_NO_MAIL_DURING_UPDATE.
constexpr char POPUP_PROCESSING_UPDATES[] =
    "# Please wait ...\\nProcessing Quorlix software updates.";
constexpr char POPUP_NO_MAIL_DURING_UPDATE[] =
    "You can not send or receive email during this update.";
// Staging failed; followed by the client version.
constexpr char POPUP_UPDATE_FAILED[] =
    "#OK Software update processing failed.\\nCurrent version: ";
// Not enough disk space for the staging: this, the megabytes missing,
// POPUP_NO_DISK_SPACE_WHERE, the client folder, POPUP_NO_DISK_SPACE_END,
// the client version.
constexpr char POPUP_NO_DISK_SPACE[] =
    "#OK Software update processing failed: not enough free disk space.\\n"
    "Free at least ";
constexpr char POPUP_NO_DISK_SPACE_WHERE[] = " MB on the disk holding ";
constexpr char POPUP_NO_DISK_SPACE_END[] = " and log in again.\\nCurrent version: ";
// An update whose installation failed too often and whose packages were
// moved aside: this, the version, POPUP_UPDATE_SET_ASIDE_TIMES, the number
// of attempts, POPUP_UPDATE_SET_ASIDE_LAST, the reason of the last failure,
// POPUP_UPDATE_SET_ASIDE_WHERE, the folder they went to,
// POPUP_UPDATE_SET_ASIDE_END, the client version.
constexpr char POPUP_UPDATE_SET_ASIDE[] = "#OK The software update to version ";
constexpr char POPUP_UPDATE_SET_ASIDE_TIMES[] = " was not installed:\\nit failed ";
constexpr char POPUP_UPDATE_SET_ASIDE_LAST[] = " times, the last time because ";
constexpr char POPUP_UPDATE_SET_ASIDE_WHERE[] = ".\\nIts update packages were moved to ";
constexpr char POPUP_UPDATE_SET_ASIDE_END[] = ".\\nCurrent version: ";
// Please wait while applying: this, the processed client version, "\n",
// POPUP_NO_MAIL_DURING_UPDATE.
constexpr char POPUP_APPLYING_UPDATES[] =
    "# Please wait ...\\nApplying Quorlix software updates to  Version: ";
// Rollback question: this, the backup version, POPUP_RESTORE_QUESTION_END.
constexpr char POPUP_RESTORE_QUESTION[] =
    "#Yes #No Restoring Quorlix Mail installation\\nAvailable backup version: ";
constexpr char POPUP_RESTORE_QUESTION_END[] = "\\n Would you like to proceed?";
// Rollback outcomes; all but POPUP_RESTORE_CORRUPTED are followed by the
// client version.
constexpr char POPUP_RESTORE_NO_BACKUP[] =
    "#OK Restoring Quorlix Mail failed.\\nNo backup versions available.\\nCurrent version: ";
constexpr char POPUP_RESTORE_CORRUPTED[] =
    "#OK Restoring Quorlix Mail failed.\\nYour Quorlix installation is corrupted.\\n"
    "Please reinstall Quorlix Mail manually.";
constexpr char POPUP_RESTORE_FAILED[] = "#OK Restoring Quorlix Mail failed.\\nCurrent version: ";
constexpr char POPUP_RESTORE_SUCCEEDED[] =
    "#OK Restoring Quorlix Mail succeeded.\\nCurrent version: ";
// User deletion.
constexpr char POPUP_DEACTIVATION_FAILED[] =
    "#OK #Cancel Emergency deactivation of your Quorlix accounts failed.\\n"
    "Your accounts are still active!";
// Retry question: this, the display name, POPUP_SEND_ERROR_END.
constexpr char POPUP_SEND_ERROR[] = "#Yes #No Error sending deactivation request for: \\n";
constexpr char POPUP_SEND_ERROR_END[] = "\\nWould you like to retry?";
constexpr char POPUP_REQUEST_TOO_YOUNG[] =
    "#OK Deactivation of Quorlix account not possible!\\n"
    "Activation, deactivation, and renewal of an account\\n"
    "can only be requested once every 2 hours.\\n\\nPlease retry later ...";
// Waiting while one request is sent: this, the display name, POPUP_DEACTIVATING_END.
constexpr char POPUP_DEACTIVATING[] = "# #Waiting... Deactivating security for: ";
constexpr char POPUP_DEACTIVATING_END[] =
    " ... \\n\\nPlease wait, this pop-up will disappear\\nonce the operation is finished.";

// Shows text and waits until the message program ends; its answer is
// ignored. False when the message program could not be started (missing,
// refused, exec failed; its exit status 255 reads the same), so that a
// caller whose notice must reach the user can keep it for the next start.
bool popup_informational(const sup_settings& settings, const std::string& text);

// The answer to a question: the first button, any other, or none at all
// (the message program is missing, could not start or did not end by
// itself). A caller that must not read silence as consent tells them apart.
enum question_answer { ANSWER_NONE = -1, ANSWER_NO = 0, ANSWER_YES = 1 };
question_answer popup_question(const sup_settings& settings, const std::string& text);

// Asks text and waits; true when the message program ends with status 100,
// false for any other end or when it cannot be started.
bool popup_yesno(const sup_settings& settings, const std::string& text);

// Starts the message program with text without waiting and records its
// process id in settings.plswait_pid (0 when it could not be started).
void popup_plswait(sup_settings& settings, const std::string& text);

// Sends SIGKILL to the recorded please-wait pop-up, when there is one, and
// clears settings.plswait_pid.
void popup_plswait_kill(sup_settings& settings);

// Stops every process of the program name (SIGTERM, then SIGKILL), found by
// the program's own name in the process table: every user's when the real
// user is root, otherwise only the real user's (also in a run that keeps
// root for its caller). Nothing is written. The library logs how many it
// stopped; failures are logged here.
void kill_process(const sup_settings& settings, const std::string& name);

// Tell the run's user's controller process how the normal run ended:
// SIGTERM when the installation is broken, SIGHUP otherwise. The controller
// is found by its program's own name; no shell and no program of the PATH
// is involved. Nothing is logged, results are ignored.
void signal_controller_term(const sup_settings& settings);
void signal_controller_hup(const sup_settings& settings);

// Seams for tests, so that no test stops or signals a process it did not
// start. Passing an empty function restores the real behaviour.
// The stopper gets the program name and the folder the library's stop is
// given (the client folder); it may throw sw_update::exception like the
// library's stop.
using program_stopper = std::function<void(const std::string& name, const std::string& folder)>;
void set_program_stopper(program_stopper stopper);
// The signaller gets the program name, the signal and the user whose
// processes alone it may reach.
using program_signaller = std::function<void(const std::string& name, int signal, uid_t owner)>;
void set_program_signaller(program_signaller signaller);

#endif
