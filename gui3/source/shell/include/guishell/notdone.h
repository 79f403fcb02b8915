// Telling the user that an action of his was not done: the one place that
// words it, for the account commands and the windows' writes alike.
//
// An action that needs the engine ends its wait (EngineWait) as Done, Lost
// or Stopped; a Done one may still have been refused by the configuration
// model. Whatever kept the action from being done is said in a window that
// names the action, never only on a console.
#ifndef GUISHELL_NOTDONE_H
#define GUISHELL_NOTDONE_H

#include <guishell/enginewait.h>
#include <guishell/prompts.h>

#include <QString>

class QWidget;

namespace gui {

struct NotDone {
    // The action, as its wait names it ("Disabling the account
    // ann.example.org").
    QString what;
    // How the wait ended.
    EngineWait::Outcome outcome = EngineWait::Lost;
    // Why the model refused the action (outcome Done); empty otherwise.
    QString refusal;
    // What stays for the user, after the reason ("The window keeps the
    // change; Apply sends it again."); may be empty.
    QString kept;
};

// The text that says so: "Not done: <what>." (after a stopped wait "Maybe
// not done: ..."), the reason on a line of its own, then kept.
QString notDoneText(const NotDone& notDone);

// Tells it over parent in a box captioned "Quorlix Mail". A loss of the
// engine whose box is still to come (outcome Lost) is told by that box,
// which the application controller shows, and which then carries the
// action's line and kept (EngineLink::addToLossBox): one box, not two.
// Nothing is shown once the program is ending.
void tellNotDone(const Prompts& prompts, QWidget* parent, const NotDone& notDone);

}  // namespace gui

#endif  // GUISHELL_NOTDONE_H
