// The processor saved with a backup, as the one that finishes an interrupted
// update or restore of that backup's version.
//
// The launcher starts the installed processor for such a recovery: it runs
// as the user, and backup/ is closed to users (it holds set-user-id copies
// of the processor). With root's rights the installed processor then opens
// the copy saved with the backup the journal names and hands the run over
// to it, so that the version being restored is restored by its own
// processor. The copy is opened one folder at a time under descriptors,
// never through a link, and only when the installation folder, backup/,
// backup/client/, the version's folder and the file itself are root's and
// no one else may write them; it is started from that descriptor, so what
// was checked is what runs.
#ifndef SUPPROCESSOR_SAVED_PROCESSOR_H
#define SUPPROCESSOR_SAVED_PROCESSOR_H

#include <string>
#include <vector>

struct sup_settings;

// The arguments (after the program) that hand a recovery over: the run's
// folders and ids and "--recover".
std::vector<std::string> recovery_arguments(const sup_settings& settings);

// Replaces this process with the processor saved in
// C/backup/client/<version>/<processor> for the same recovery run, with the
// caller's environment. Returns (after logging why under prefix) when it
// does not: the run has no root to use, no saved copy passes the checks,
// this process already is that copy, or starting it failed. Never throws.
void hand_over_to_saved_processor(const sup_settings& settings, const std::string& version,
                                  const char* prefix);

#endif
