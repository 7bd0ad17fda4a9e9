#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace velmora::files {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::filesystem::path xdgDir(const char* variable, const char* fallbackUnderHome)
{
    const char* value = std::getenv(variable);
    // Relative values are invalid by the XDG rules and ignored.
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / fallbackUnderHome;
}

std::filesystem::path folderOf(const std::filesystem::path& path)
{
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// Gives the file just made `mode`. On a mount that shows another owner for everything (a FUSE folder
// with a forced owner, a CIFS share without uid=) the mount decides modes and refuses to change
// them: a file that already allows what `mode` asks is kept as the mount shows it.
bool giveMode(int fd, unsigned mode)
{
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return false;
    if ((status.st_mode & 07777) == mode || ::fchmod(fd, static_cast<mode_t>(mode)) == 0)
        return true;
    return errno == EPERM && status.st_uid != ::geteuid() && (status.st_mode & mode) == mode;
}

// Puts the new content in place of `path`; the folder's sync is the caller's.
std::expected<void, std::error_code> writeVia(const std::filesystem::path& temporary, bool exclusiveTemplate,
                                              const std::filesystem::path& path, std::string_view bytes, unsigned mode)
{
    std::string tempName = temporary.string();
    int fd = -1;
    if (exclusiveTemplate) {
        fd = ::mkostemp(tempName.data(), O_CLOEXEC);
    } else {
        fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) {
        return std::unexpected(lastError());
    }
    bool ok = giveMode(fd, mode) && writeAll(fd, bytes) && ::fsync(fd) == 0;
    std::error_code error = ok ? std::error_code{} : lastError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = lastError();
    }
    if (ok && ::rename(tempName.c_str(), path.c_str()) != 0) {
        ok = false;
        error = lastError();
    }
    if (!ok) {
        ::unlink(tempName.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress would loop for ever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::expected<std::filesystem::path, std::error_code> makeTemporaryFolder(std::string_view prefix)
{
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::unexpected(error);
    }
    std::string pattern = (temporary / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(lastError());
    }
    return std::filesystem::path(pattern);
}

std::expected<TemporaryFolder, std::error_code> TemporaryFolder::make(std::string_view prefix)
{
    auto made = makeTemporaryFolder(prefix);
    if (!made) {
        return std::unexpected(made.error());
    }
    return TemporaryFolder(std::move(*made));
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TemporaryFolder::remove() noexcept
{
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

std::expected<void, std::error_code> writeNewFile(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return std::unexpected(lastError());
    }
    // fchmod, not the open's mode: the umask would narrow that.
    bool ok = giveMode(fd, mode) && writeAll(fd, bytes);
    std::error_code error = ok ? std::error_code{} : lastError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = lastError();
    }
    if (!ok) {
        ::unlink(path.c_str());
        return std::unexpected(error);
    }
    return {};
}

AppFolders AppFolders::fromEnvironment()
{
    return AppFolders{xdgDir("XDG_DATA_HOME", ".local/share") / "Velmora",
                      xdgDir("XDG_CONFIG_HOME", ".config") / "velmora"};
}

AppFolders AppFolders::under(const std::filesystem::path& root)
{
    return AppFolders{root / "data" / "Velmora", root / "config" / "velmora"};
}

std::expected<void, std::error_code> ensureDirectory(const std::filesystem::path& dir)
{
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = ensureDirectory(dir.parent_path()); !parent) {
            return parent;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(lastError());
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

std::expected<void, std::error_code> makeOwnFolder(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(lastError());
    }
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

void syncFolder(const std::filesystem::path& folder)
{
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::expected<void, std::error_code> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                           unsigned mode)
{
    auto temporary = path;
    temporary += ".tmp-XXXXXX";
    return writeVia(temporary, true, path, bytes, mode);
}

std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                         unsigned mode)
{
    auto replaced = replaceFileAtomically(path, bytes, mode);
    if (replaced) {
        syncFolder(folderOf(path));
    }
    return replaced;
}

void removeTemporaryCopies(const std::filesystem::path& path)
{
    // The name mkostemp makes from the template writeFileAtomically gives it.
    const std::string prefix = path.filename().string() + ".tmp-";
    constexpr std::size_t uniquePart = 6;
    std::error_code ec;
    const auto folder = folderOf(path);
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        if (name.size() == prefix.size() + uniquePart && name.starts_with(prefix) &&
            it->symlink_status(typeError).type() == std::filesystem::file_type::regular) {
            ::unlink(it->path().c_str());
        }
    }
}

std::expected<void, std::error_code> writeCandidateThenRename(const std::filesystem::path& path, std::string_view bytes,
                                                              unsigned mode)
{
    auto candidate = path.parent_path() / (".candidate-" + path.filename().string());
    auto replaced = writeVia(candidate, false, path, bytes, mode);
    if (replaced) {
        syncFolder(folderOf(path));
    }
    return replaced;
}

const std::error_category& readErrorCategory()
{
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "velmora.files.read"; }
        std::string message(int value) const override
        {
            switch (static_cast<ReadError>(value)) {
            case ReadError::notRegularFile: return "not a regular file";
            case ReadError::tooLarge: return "file too large";
            }
            return "unreadable file";
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(ReadError error) { return {static_cast<int>(error), readErrorCategory()}; }

std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(lastError());
    }
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        auto error = lastError();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(make_error_code(ReadError::notRegularFile));
    }
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
        ::close(fd);
        return std::unexpected(make_error_code(ReadError::tooLarge));
    }
    std::string content;
    content.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            auto error = lastError();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) {
            break;
        }
        // The file may grow after fstat.
        if (content.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return std::unexpected(make_error_code(ReadError::tooLarge));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::expected<void, std::error_code> markExcludedFromBackup(const std::filesystem::path& dir)
{
    static constexpr std::string_view tag = "Signature: 8a477f597d28d172789f06886806bc55\n"
                                            "# This folder holds Velmora's local diagnostics; backups may skip it.\n";
    auto file = dir / "CACHEDIR.TAG";
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        return {};
    }
    return writeFileAtomically(file, tag, 0600);
}

}  // namespace velmora::files
