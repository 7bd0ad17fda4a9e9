#include "core/health/pipeline_health.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/files/files.hpp"

#include <fmt/format.h>

namespace velmora::core {

bool readPipelineHealthLogSwitch(const defaults::UserDefaults& defaults)
{
    // Anything else, unreadable included, leaves the log off.
    if (auto flag = defaults::readEntry(defaults, pipelineHealthLogKey).value())
        return *flag;
    // A developer who sets the switch by hand may write 1 for true.
    if (auto number =
            defaults::readEntry(defaults, defaults::DefaultsKey<std::int64_t>{pipelineHealthLogKey.name}).value())
        return *number != 0;
    return false;
}

bool pipelineHealthLogEnabled()
{
    static const bool enabled =
        readPipelineHealthLogSwitch(defaults::UserDefaults(files::AppFolders::fromEnvironment().defaultsFile()));
    return enabled;
}

std::string logSeconds(double seconds) { return fmt::format("{:.2f}s", seconds); }

}  // namespace velmora::core
