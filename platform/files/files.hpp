#pragma once
// The application's folders under the XDG base directories, and file writes that never leave a
// half-written file behind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::files {

struct AppFolders {
    std::filesystem::path data;  // $XDG_DATA_HOME/Velmora
    std::filesystem::path config;  // $XDG_CONFIG_HOME/velmora

    // From the environment, with the XDG defaults under $HOME.
    static AppFolders fromEnvironment();
    // Everything under one root, for tests.
    static AppFolders under(const std::filesystem::path& root);

    std::filesystem::path diagnostics() const { return data / "Diagnostics"; }
    std::filesystem::path pricing() const { return data / "Pricing"; }
    std::filesystem::path defaultsFile() const { return config / "defaults.json"; }
};

// Creates the folder and its parents with mode 0700 where they are new.
std::expected<void, std::error_code> ensureDirectory(const std::filesystem::path& dir);

// Writes through a temporary file in the same folder, fsyncs it, gives it `mode` and renames it over
// `path`; the folder is fsynced too. On failure the old file is untouched and the temporary removed.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                         unsigned mode = 0600);

// Writes the ".candidate-<name>" sibling first, then moves it into place.
std::expected<void, std::error_code> writeCandidateThenRename(const std::filesystem::path& path, std::string_view bytes,
                                                              unsigned mode = 0600);

// Writes every byte to `fd`, retrying interrupted and partial writes; false on an error.
bool writeAll(int fd, std::string_view bytes);

std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path);

// Marks a folder as not worth backing up (a CACHEDIR.TAG, which common backup tools honour).
std::expected<void, std::error_code> markExcludedFromBackup(const std::filesystem::path& dir);

}  // namespace velmora::files
