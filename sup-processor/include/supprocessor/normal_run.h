// The normal run: check the installation, find verified packages, stage the
// next version of both components beside a backup of the current one, and
// hand over to the saved copy of this program for the apply run.
#ifndef SUPPROCESSOR_NORMAL_RUN_H
#define SUPPROCESSOR_NORMAL_RUN_H

#include <string>
#include <vector>

struct sup_settings;

// Builds C/backup/{client,system}/<current version> and C/tmp with the
// current trees and every version the packages build from them, and checks
// the last trees. Sets the processed versions of settings. True on success,
// false after logging why; never throws.
bool do_client_system_sup(sup_settings& settings);

// The arguments the saved copy is started with for the apply run: the
// folders, the uid and gid texts as given, then "--apply" and the processed
// client and system versions.
std::vector<std::string> apply_run_arguments(const sup_settings& settings);

// The saved copy of this program: C/backup/client/<current version>/<name>.
std::string apply_run_program(const sup_settings& settings);

#endif
