// The message program quorlix-msg as the update processor calls it: its path,
// its argument lists and the exit statuses that carry the user's answer.
#ifndef SUPPROCESSOR_MSG_PROGRAM_H
#define SUPPROCESSOR_MSG_PROGRAM_H

#include <string>
#include <vector>

// Status of the first button of a "-s ... -r 100" question.
constexpr int MSG_ANSWER_FIRST_BUTTON = 100;
// The "-u" choice arrives as 100 + choice.
constexpr int MSG_CHOICE_BASE = 100;
enum msg_choice : int {
    MSG_CHOICE_DELETE_NOTHING = 0,
    MSG_CHOICE_REVOKE_AND_DELETE = 1,
    MSG_CHOICE_DELETE_ONLY = 2
};

// folder + "/quorlix-msg.app/Contents/MacOS/quorlix-msg".
std::string msg_program_path_in(const std::string& folder);

// The message program that the run's user can start, for a run on the
// installation in settings.client_folder: the copy in the first of
// `folders` (each relative to the client folder, "" for the installed one)
// that is reached without a link, through folders and to a file that
// nobody but their owner (root, or the run's own effective user) may
// write, and that the user may execute. The installed one when none is:
// its failure to start is then logged with the pop-up.
struct sup_settings;
std::string msg_program_for_user(const sup_settings& settings,
                                 const std::vector<std::string>& folders);

// "-s" text: a message, or a please-wait pop-up.
std::vector<std::string> msg_message_arguments(const std::string& text);
// "-s" text "-r" "100": a question.
std::vector<std::string> msg_question_arguments(const std::string& text);
// "-u" list "-r" "100": the user-deletion choice.
std::vector<std::string> msg_choice_arguments(const std::string& list);

// The "-u" list: "#" for the current user, then each display name followed by
// a real line feed.
std::string msg_choice_list(const std::vector<std::string>& display_names, bool current_user);

#endif
