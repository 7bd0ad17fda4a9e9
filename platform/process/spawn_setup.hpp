#pragma once
// The one way this library starts a program: posix_spawn with the attribute and file-action
// objects released on every path, every descriptor above standard error closed in the child (a
// socket or file another thread opened without O_CLOEXEC must not outlive us in it), an empty
// signal mask and default signal dispositions.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace velmora::platform::process {

struct ProcessCommand;

class SpawnSetup {
public:
    // Throws std::system_error when posix_spawn's objects cannot be made.
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child's standard descriptors and attributes, before spawn(); each returns posix_spawn's
    // error number (0 on success).
    int dup2(int from, int to);
    int open(int fd, const char* path, int flags);
    int setProcessGroup(pid_t group);  // 0: a group of its own
    int setSession();

    // Starts `command` (argv[0] is its executable) with `environment` ("NAME=value" entries).
    // Returns posix_spawn's error number; `pid` is set on success.
    int spawn(const ProcessCommand& command, char* const* environment, pid_t& pid);

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    short flags_ = 0;
};

}  // namespace velmora::platform::process
