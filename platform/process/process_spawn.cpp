#include "platform/process/process_spawn.hpp"

#include "platform/process/spawn_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform::process {

std::expected<pid_t, std::error_code> spawnDetached(const ProcessCommand& command)
{
    try {
        SpawnSetup setup;
        int status = setup.setSession();
        if (status == 0)
            status = setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        pid_t pid = -1;
        if (status == 0)
            status = setup.spawn(command, environ, pid);
        if (status != 0)
            return std::unexpected(std::error_code(status, std::generic_category()));
        return pid;
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }
}

}  // namespace velmora::platform::process
