// Signature checks of update packages through the mail engine, and the cut of
// the signature block off a package's bytes before it is decoded.
#ifndef SUPPROCESSOR_SIGNATURES_H
#define SUPPROCESSOR_SIGNATURES_H

#include <swupdate/byte_vector.h>

#include <cstddef>

struct sup_settings;

// The signature block starts with this text (no line end) ...
constexpr char SIGNATURE_ARMOUR[] = "----- BEGIN QUORLIX SIGNATURE -----";
constexpr std::size_t SIGNATURE_ARMOUR_LENGTH = sizeof(SIGNATURE_ARMOUR) - 1;
// ... within the last this many bytes of the file.
constexpr std::size_t SIGNATURE_WINDOW = 10240;

// Runs the engine with "--file-verify", for the run's user, over every
// client package, then every system package of settings (names relative to
// C/updates), stopping at the first status other than 0. True when every
// package answered 0. Status 5 removes every package of the list from the
// disk; any other status, a missing engine or another failure removes
// nothing. Never throws. Whenever the result is false, the engine's
// answer in words stays in settings.signature_refusal ("status 1",
// "status 5", "killed by signal 9", "not run: error 101"): the packages
// were there and not accepted, which is never "no update".
bool check_sup_signatures(sup_settings& settings);

// Cuts data just before the first armour text that starts within the last
// SIGNATURE_WINDOW bytes; returns true. Returns false and leaves data
// unchanged when there is none.
bool strip_signature(sw_update::byte_vector& data);

#endif
