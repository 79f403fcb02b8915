// Whether the file system of the client folder holds what an update
// stages: the backup of the installed version, the working copies and every
// version tree the packages build, with a margin.
#ifndef SUPPROCESSOR_DISK_SPACE_H
#define SUPPROCESSOR_DISK_SPACE_H

#include <cstdint>
#include <string>

struct sup_settings;

struct staging_room {
    std::uint64_t needed = 0;     // bytes the staging may take, margin included
    std::uint64_t available = 0;  // free bytes, plus those of what the staging replaces
    bool enough() const { return available >= needed; }
};

// The room the staging of settings' packages and the copy-over need and
// have. Each version tree is counted as the installed component plus the
// inflated size of every package applied to reach it (read from the
// package's first bytes), which is more than its new files can take; the
// copy-over adds what the packages hold (the installation grows while the
// staged trees are still there) and the temporary copy of the largest file
// it replaces. A margin comes on top. The current version's backup and
// C/tmp are replaced by the staging, so their room counts as free. Raises
// sw_update::exception when the installation cannot be measured.
staging_room staging_room_for(const sup_settings& settings);

// The inflated size of the document a package (or version file) holds, read
// from the length of its outer BER element; 0 when it cannot be told.
std::uint64_t inflated_document_size(const std::string& path);

#endif
