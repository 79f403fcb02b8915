// Telling an action that was not done (see notdone.h).
#include <guishell/notdone.h>

#include <QCoreApplication>
#include <QStringList>

namespace gui {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("gui::NotDone", text);
}

// Empty entries are dropped, so a missing refusal or kept text leaves no blank line: {"Not done:
// x.", "", ""} becomes the single line "Not done: x.".
QString joinLines(const QStringList& lines)
{
    QStringList kept;
    for (const QString& line : lines)
        if (!line.isEmpty())
            kept << line;
    return kept.join(QLatin1Char('\n'));
}

}  // namespace

QString notDoneText(const NotDone& notDone)
{
    const bool stopped = notDone.outcome == EngineWait::Stopped;
    // A refusal given by the caller is always the reason shown; only without one is a reason
    // chosen from the outcome.
    QString why = notDone.refusal;
    if (why.isEmpty())
        why = stopped ? tr("You stopped waiting for Quorlix Mail, and what it answers later is "
                           "ignored.")
                      : tr("Quorlix Mail is not running, or it no longer answers.");
    // A stopped wait cut the exchange without knowing whether the engine acted, so the text says
    // "Maybe".
    const QString line = stopped ? tr("Maybe not done: %1.") : tr("Not done: %1.");
    return joinLines({line.arg(notDone.what), why, notDone.kept});
}

void tellNotDone(const Prompts& prompts, QWidget* parent, const NotDone& notDone)
{
    // Nothing is shown once the program is ending.
    if (EngineWait::ending())
        return;
    // The loss box says why; it adds what was not done.
    if (notDone.outcome == EngineWait::Lost && notDone.refusal.isEmpty() &&
        EngineLink::instance()->addToLossBox(
            joinLines({tr("Not done: %1.").arg(notDone.what), notDone.kept})))
        return;
    prompts.message(Prompts::Icon::Critical, parent, QStringLiteral("Quorlix Mail"),
                    notDoneText(notDone), QStringList(), 0, -1);
}

}  // namespace gui
