// Package discovery: lists C/updates, keeps the valid current packages,
// pairs client and system packages into two chains with the same end, stores
// them in settings and has the engine verify their signatures.
#ifndef SUPPROCESSOR_DISCOVERY_H
#define SUPPROCESSOR_DISCOVERY_H

struct sup_settings;

// True when verified packages are ready for staging (settings.
// client_packages and system_packages hold them in chain order), else
// false. Packages that cannot be paired or chained are removed from the
// disk. Never throws.
bool search_client_sys_updates(sup_settings& settings);

#endif
