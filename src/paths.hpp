#pragma once
// The data directory: where every subsystem keeps its files. It is private to the user: the
// directory and everything created in it are owner-only (directories 0700, files 0600).
#include <filesystem>

namespace vellumdock::paths {

// $VELLUMDOCK_DATA_DIR when set (unchanged, even empty or relative), else ~/.vellumdock, else
// ./.vellumdock without a home directory. Computed afresh on every call; creates nothing.
std::filesystem::path data_dir();

// Start-up step for the modes that use the data directory: sets the process umask to 077 (so
// whatever the process creates is owner-only), creates the data directory (0700) when missing,
// and tightens an existing one: group and other permission bits are cleared on the directory and
// on every entry below it. Symbolic links below it are neither changed nor followed, entries of
// other users are left alone, and a sticky directory (a shared one such as /tmp) is not touched.
// Failures are ignored.
void secure_data_dir();

// Clears group and other permission bits on `root` and everything below it (as above).
void tighten_tree(const std::filesystem::path& root);

// Creates `dir` with all missing parents, each new level owner-only (0700). Returns false when
// the directory cannot be created.
bool create_private_dirs(const std::filesystem::path& dir);

}  // namespace vellumdock::paths
