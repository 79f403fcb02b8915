// Command line of the update processor: the program's own name, the options
// that fill the settings record (and set up the log), and the check that the
// options suit the chosen run state.
#ifndef SUPPROCESSOR_COMMAND_LINE_H
#define SUPPROCESSOR_COMMAND_LINE_H

#include <cstdint>
#include <string>

// settings.program_name = argv[0] after its last '/' or '\', at most 1023 bytes.
void store_program_name(int argc, char** argv);

// Fills settings from argv[1..]. Unknown words are skipped; a one-value option
// given last ends the walk before the log is set up. Otherwise sets up the log
// in the user folder and lists the parameters there.
void process_parameters(int argc, char** argv);

// The two halves of process_parameters, for a caller that must change its
// ids between reading the options and opening the log in the user folder.
// read_parameters returns false when a one-value option lacked its value
// (the log is then not set up). An id that is not a decimal number is
// reported on standard error and stored as ID_NOT_A_NUMBER.
bool read_parameters(int argc, char** argv);
void start_log(int argc, char** argv);

// Trims one trailing '/' or '\' from each folder, then checks the folders,
// apply versions and ids the run state needs. Returns 1 when they suit it,
// else 0 after logging why.
int check_parameters();

// The decimal number at the start of text (leading blanks and a sign
// allowed), 0 when there is none; values beyond 32 bits saturate.
std::int32_t leading_decimal(const std::string& text);

#endif
