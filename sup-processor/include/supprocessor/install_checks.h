// Installation and version checks: the version text of a version file and the
// check of a component folder against the entries of its version file.
//
// Both steps log in the common step shape with the prefix the caller passes,
// catch every exception themselves and return whether they succeeded; neither changes
// anything on disk. The codes in their exception lines are the update
// library's: 101 a missing path (the version file, or a listed file whose
// digest is to be computed), 501 a file that does not inflate, 401 one that
// does not decode, 403 a digest that differs, 408 a listed entry without a
// digest that is missing.
#ifndef SUPPROCESSOR_INSTALL_CHECKS_H
#define SUPPROCESSOR_INSTALL_CHECKS_H

#include <cstdint>
#include <string>

struct sup_settings;

// "%06d" of number: six digits at least, more when the number needs them.
std::string format_version(std::int32_t number);

// Reads the version file at path and sets version to its new version as a
// version text; returns true. On any failure version is emptied, the
// exception line is logged and the result is false.
bool get_version(const std::string& path, std::string& version, const char* prefix);

// Checks folder against the entries of the version file at path (presence
// and digests). True when it matches; false after the exception line
// otherwise.
bool check_component(const std::string& folder, const std::string& path, const char* prefix);

// The installed client component (C against C/quorlix-client.ver), then the
// system component (S against C/quorlix-system.ver), each checked under its
// prefix; the outcome of each is logged under log_prefix ("check quorlix
// client installation PASSED." and so on). Stops at the first that fails.
bool installation_passes_checks(const sup_settings& settings, const char* log_prefix,
                                const char* client_prefix, const char* system_prefix);

#endif
