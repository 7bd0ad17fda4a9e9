#include "core/health/pipeline_health.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/files/files.hpp"

#include <fmt/format.h>

namespace velmora::core {

bool readPipelineHealthLogSwitch(const defaults::UserDefaults& defaults)
{
    // Anything else, unreadable included, leaves the log off.
    const auto read = defaults::readEntry(defaults, pipelineHealthLogKey);
    if (read.value())
        return *read.value();
    // A developer who sets the switch by hand may write 1 for true: the same key, holding a number.
    if (read.isUnreadable())
        if (auto number = defaults.integer(pipelineHealthLogKey.name))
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
