// Hands a call from any thread to the GUI thread.
//
// Everything the call needs is moved into the event that carries it, so the
// posting thread shares nothing with the GUI thread afterwards. The event is
// published with a release before it is posted and taken with an acquire
// before the call runs: the hand-over is then visible to a race detector
// that cannot see the toolkit's own queue.
#ifndef GUISHELL_HANDOVER_H
#define GUISHELL_HANDOVER_H

#include <functional>

namespace gui {

// Runs call on the thread of the application object, after the events
// already posted there. A call still pending when the application object is
// gone is dropped.
void runOnGuiThread(std::function<void()> call);

}  // namespace gui

#endif  // GUISHELL_HANDOVER_H
