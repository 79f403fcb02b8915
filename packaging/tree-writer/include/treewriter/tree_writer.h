// The installation's version files and update packages, written with the
// update library's own encoders (the BER schema and the raw-deflate
// compressor), so that what the build installs reads back exactly as the
// update processor expects.
//
// The installation folder is both the client and the system folder of the
// updates. Its entries belong to one of the two components by their first
// path component (see component_of); the update processor's own folders
// ("updates", "backup", "tmp"), the client version file (the apply run
// replaces it by itself) and anything else unknown belong to neither and are
// never listed.
//
// Failures raise std::runtime_error naming the path, or the update
// library's exceptions from the encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace treewriter {

using bytes = std::vector<std::uint8_t>;

enum class component { client, system };

constexpr char kClientVersionFile[] = "quorlix-client.ver";
constexpr char kSystemVersionFile[] = "quorlix-system.ver";

// The component an entry of the installation belongs to, by its relative
// path ("a/b"), or nothing.
std::optional<component> component_of(const std::string& relative_path);

// One entry of a component tree.
struct entry {
  std::string path;  // relative, "/"-separated
  bool folder = false;
};

// Every entry of `c` below root, never following links (a link is refused:
// the update processor does not keep links), each folder before its
// content, siblings in byte order.
std::vector<entry> list_component(const std::string& root, component c);

// A version file of `entries` below root at `version`: files kept with
// their digest, folders kept. Raw-deflated, ready to be written.
bytes version_file(const std::string& root, const std::vector<entry>& entries, std::int32_t version);

// Writes the system version file, then the client version file (which
// lists the system one with its digest) into root, each through a
// temporary name, synced and renamed, mode 0644.
void write_version_files(const std::string& root, std::int32_t version);

// The update package (without signature block) that turns the staged tree
// of component `c` at old_root (the entries its version file lists, plus
// that component's version file) into new_root's, both taken from their
// version files (files the old version file does not list are never in the
// staged tree). new_root must hold the new version files already
// (write_version_files). Unchanged files are
// kept with their digest, unchanged folders kept; changed or new files
// come whole with their mode (set-id bits included), new folders with
// theirs; what is gone is removed. Raw-deflated.
bytes update_package(const std::string& old_root, const std::string& new_root, component c,
                     std::int32_t old_version, std::int32_t new_version);

// The armour line that opens the signature block of a package file.
constexpr char kSignatureArmour[] = "----- BEGIN QUORLIX SIGNATURE -----";

}  // namespace treewriter
