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
// have. Each component's chain is followed from its installed files as the
// packages' operations build each version tree (kept files as large as
// before, patched files as large as their patches make them, new files as
// their data), so a package of a few bytes that copies a large file many
// times is counted by what it writes; the copy-over adds what the
// installation gains and the temporary copy of the largest new file. A
// margin comes on top. The current version's backup and C/tmp are replaced
// by the staging, so their room counts as free. Raises
// sw_update::exception when the installation cannot be measured.
staging_room staging_room_for(const sup_settings& settings);

#endif
