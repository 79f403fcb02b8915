// The apply run: copy the trees staged by the normal run over the
// installation, replace the client version file, check the result and start
// the launcher again.
#ifndef SUPPROCESSOR_APPLY_RUN_H
#define SUPPROCESSOR_APPLY_RUN_H

#include <string>

struct sup_settings;

// Copies C/tmp/system/<psv> over S and C/tmp/client/<pcv> over C after
// checking both staged trees, replaces C/quorlix-client.ver with the staged
// one and checks the installation. True when all of it passed, else false
// after logging why; the installation then stays as far as the copy got and
// the journal tells the next run. Never throws. Once the journal is gone
// the new version is in place: a failure to make its removal durable after
// that is logged as such, the result stays true and *durable (when given)
// is set false.
bool do_client_system_apply(sup_settings& settings, bool* durable = nullptr);

// C/quorlix-launcher.app/Contents/MacOS/quorlix-launcher.
std::string launcher_program_path(const sup_settings& settings);

#endif
