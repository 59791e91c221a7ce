#pragma once
// The data directory: where every subsystem keeps its files. What the program creates there is
// private to the user (directories 0700, files 0600); what it did not create is never changed.
//
//   auto dir = paths::data_dir();                 // computed, nothing created
//   auto open = paths::prepare_data_dir();        // start-up: created 0700 when missing
//   if (open) log.warn(...);                      // the directory lets others in: mode *open
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace vellumdock::paths {

// $VELLUMDOCK_DATA_DIR when set (unchanged, even empty or relative), else ~/.vellumdock, else
// ./.vellumdock without a home directory. Computed afresh on every call; creates nothing.
std::filesystem::path data_dir();

// Start-up step for the modes that use the data directory: creates it (0700, missing parents
// 0700 as well) when it does not exist. An existing directory and its entries keep their modes,
// and the process's file-creation mask is left alone, so the programs it starts get the user's.
// Answers the directory's permission bits when group or others have any access to it (or it
// belongs to another user), for the caller's one warning; none otherwise or when it cannot be
// created or read.
std::optional<mode_t> prepare_data_dir();

// Creates `dir` with all missing parents, each new level owner-only (0700). Returns false when
// the directory cannot be created.
bool create_private_dirs(const std::filesystem::path& dir);

}  // namespace vellumdock::paths
