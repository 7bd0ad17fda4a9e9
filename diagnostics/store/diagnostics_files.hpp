// Where the diagnostics files live and how each of them is written: the folder is created and
// marked as not worth backing up, the compact sorted JSON replaces the file atomically, mode 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

namespace velmora::diagnostics {

// Reads one environment variable; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvironmentLookup processEnvironment();

// The "Diagnostics" folder under the data home ($XDG_DATA_HOME/Velmora, else ~/.local/share/Velmora).
// Without a usable data home it is a private (0700) folder of this user: under $XDG_RUNTIME_DIR
// when that is this user's 0700 folder, otherwise a freshly made one under the temporary
// directory; never a fixed name in a shared folder. Empty only when even that cannot be made.
std::filesystem::path defaultDiagnosticsFolder(const EnvironmentLookup& environment);

// The three files of one folder.
struct DiagnosticsFiles {
    std::filesystem::path journal;  // session-v1.json
    std::filesystem::path crashInbox;  // pending-crashes-v1.json
    std::filesystem::path abnormalSessionInbox;  // pending-abnormal-session-v1.json

    static DiagnosticsFiles in(const std::filesystem::path& folder);
};

// The diagnostics write; folder-marking failures are ignored, every other failure is returned.
std::expected<void, std::error_code> writeDiagnosticsFile(const std::filesystem::path& file,
                                                          const boost::json::value& document);

// Removes the file; a missing file or any failure is ignored.
void removeDiagnosticsFile(const std::filesystem::path& file);

// The whole file parsed as JSON; nothing when it cannot be read or is not JSON.
std::optional<boost::json::value> readDiagnosticsFile(const std::filesystem::path& file);

}  // namespace velmora::diagnostics
