#include "diagnostics/store/diagnostics_files.hpp"

#include "diagnostics/events/diagnostics_json.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::diagnostics {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const EnvironmentLookup& environment, std::string_view name)
{
    auto value = environment(name);
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

bool isPrivateFolderOfThisUser(const std::filesystem::path& folder)
{
    struct stat status { };
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) == 0;
}

}  // namespace

EnvironmentLookup processEnvironment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::filesystem::path defaultDiagnosticsFolder(const EnvironmentLookup& environment)
{
    if (auto data = absoluteVariable(environment, "XDG_DATA_HOME"))
        return *data / "Velmora" / "Diagnostics";
    if (auto home = absoluteVariable(environment, "HOME"))
        return *home / ".local" / "share" / "Velmora" / "Diagnostics";
    if (auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR"); runtime && isPrivateFolderOfThisUser(*runtime))
        return *runtime / "Velmora" / "Diagnostics";
    // mkdtemp makes a new 0700 folder of a random name that nobody else can have prepared.
    const auto temporary = absoluteVariable(environment, "TMPDIR").value_or("/tmp");
    std::string pattern = (temporary / "velmora-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return std::filesystem::path(pattern) / "Velmora" / "Diagnostics";
}

DiagnosticsFiles DiagnosticsFiles::in(const std::filesystem::path& folder)
{
    return {folder / "session-v1.json", folder / "pending-crashes-v1.json",
            folder / "pending-abnormal-session-v1.json"};
}

std::expected<void, std::error_code> writeDiagnosticsFile(const std::filesystem::path& file,
                                                          const boost::json::value& document)
{
    const auto folder = file.parent_path();
    if (auto made = files::makeOwnFolder(folder); !made)
        return made;
    (void)files::markExcludedFromBackup(folder);
    if (auto written = files::writeFileAtomically(file, serializeDiagnostics(document), 0600); !written)
        return written;
    // The atomic write already created the file 0600; this keeps the mode even if that changes.
    if (::chmod(file.c_str(), 0600) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

void removeDiagnosticsFile(const std::filesystem::path& file)
{
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

std::optional<boost::json::value> readDiagnosticsFile(const std::filesystem::path& file)
{
    auto text = files::readFile(file);
    if (!text)
        return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace velmora::diagnostics
