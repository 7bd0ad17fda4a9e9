#pragma once
// The application's folders under the XDG base directories, and file writes that never leave a
// half-written file behind.

#include <expected>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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
// Creates the folder with mode 0700 where it is missing, never a folder above it: for a store that
// writes while Velmora runs, where a parent missing is a folder the person moved or removed, and
// making it again would put a stranger where they put theirs back (no_such_file_or_directory).
std::expected<void, std::error_code> makeOwnFolder(const std::filesystem::path& dir);

// Writes through a temporary file in the same folder, fsyncs it, gives it `mode` and renames it over
// `path`; the folder is fsynced too. On failure the old file is untouched and the temporary removed.
// On a mount that forces another owner and refuses mode changes, a file that already allows what
// `mode` asks is written with the mode the mount shows.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                         unsigned mode = 0600);

// writeFileAtomically without the folder's fsync: the new content is in place when it returns, for
// a caller that must know that moment before the sync (which a hung disk may hold); syncFolder makes
// the rename last.
std::expected<void, std::error_code> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                           unsigned mode = 0600);
void syncFolder(const std::filesystem::path& folder);

// Removes the temporary copies writeFileAtomically leaves beside `path` when its writer is killed
// half-way ("<name>.tmp-XXXXXX"). Only for a caller that knows no other writer of `path` is at work
// (one that holds a lock every writer takes).
void removeTemporaryCopies(const std::filesystem::path& path);

// Writes the ".candidate-<name>" sibling first, then moves it into place.
std::expected<void, std::error_code> writeCandidateThenRename(const std::filesystem::path& path, std::string_view bytes,
                                                              unsigned mode = 0600);

// A new folder "<prefix>-XXXXXX" in the temporary folder ($TMPDIR, else /tmp), made by mkdtemp:
// mode 0700 and a random name, never a folder (or a link) someone else prepared there.
std::expected<std::filesystem::path, std::error_code> makeTemporaryFolder(std::string_view prefix);

// The owner of a folder makeTemporaryFolder made: removes it with everything in it when the owner
// ends, on a return or an exception alike. A path that skips destructors (_Exit) calls remove() first.
class TemporaryFolder {
public:
    static std::expected<TemporaryFolder, std::error_code> make(std::string_view prefix);
    ~TemporaryFolder() { remove(); }
    TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) { }
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; links in it are removed, never followed.
    void remove() noexcept;

private:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) { }
    std::filesystem::path path_;
};

// Creates `path` as a new file with `mode` and writes `bytes`. Opened O_CREAT|O_EXCL|O_NOFOLLOW: a
// file or a link already at that name is refused (file_exists) and never written through. A file
// this call created is removed when the write fails.
std::expected<void, std::error_code> writeNewFile(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode = 0600);

// Writes every byte to `fd`, retrying interrupted and partial writes; false on an error.
bool writeAll(int fd, std::string_view bytes);

// Why a read was refused before any content was taken (std::error_code of files::readErrorCategory()).
enum class ReadError { notRegularFile = 1, tooLarge };
const std::error_category& readErrorCategory();
std::error_code make_error_code(ReadError error);

// Upper bounds for what a reader takes in: settings, profiles and certificate bundles are small; a
// file past its bound is damaged or hostile, never read whole.
inline constexpr std::size_t kConfigurationFileLimit = 4u << 20;
inline constexpr std::size_t kDefaultReadLimit = 64u << 20;

// Reads a regular file whole. Opened without blocking and checked with fstat, so a FIFO, a device or
// a socket is refused (ReadError::notRegularFile) instead of hanging the reader; more than
// `maxBytes` (by fstat or while reading, for files that grow) is ReadError::tooLarge. Symlinks are
// followed to their target.
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path,
                                                     std::size_t maxBytes = kDefaultReadLimit);

// Marks a folder as not worth backing up (a CACHEDIR.TAG, which common backup tools honour).
std::expected<void, std::error_code> markExcludedFromBackup(const std::filesystem::path& dir);

}  // namespace velmora::files

template <>
struct std::is_error_code_enum<velmora::files::ReadError> : std::true_type {
};
