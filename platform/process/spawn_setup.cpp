#include "platform/process/spawn_setup.hpp"

#include "platform/process/process_pipeline.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace velmora::platform::process {

SpawnSetup::SpawnSetup()
{
    if (int error = ::posix_spawnattr_init(&attributes_))
        throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
    if (int error = ::posix_spawn_file_actions_init(&actions_)) {
        ::posix_spawnattr_destroy(&attributes_);
        throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
}

SpawnSetup::~SpawnSetup()
{
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
}

int SpawnSetup::dup2(int from, int to) { return ::posix_spawn_file_actions_adddup2(&actions_, from, to); }

int SpawnSetup::open(int fd, const char* path, int flags)
{
    return ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
}

int SpawnSetup::setProcessGroup(pid_t group)
{
    flags_ |= POSIX_SPAWN_SETPGROUP;
    return ::posix_spawnattr_setpgroup(&attributes_, group);
}

int SpawnSetup::setSession()
{
    flags_ |= POSIX_SPAWN_SETSID;
    return 0;
}

int SpawnSetup::spawn(const ProcessCommand& command, char* const* environment, pid_t& pid)
{
    // After the dup2 actions, which may read descriptors above standard error.
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
        return error;
    // Ours may block or ignore signals the program expects to receive.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int error = ::posix_spawnattr_setsigmask(&attributes_, &none))
        return error;
    if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &all))
        return error;
    if (int error = ::posix_spawnattr_setflags(&attributes_, flags_ | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        return error;

    std::string program = command.executable.string();
    std::vector<std::string> arguments = command.arguments;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environment);
}

}  // namespace velmora::platform::process
