// The hand-over, as a later launch asks for it: it connects to the running one's socket in the
// data folder's private folder, checks that the other end is this user, says "show-panel" and
// waits for "shown". Connecting never blocks, so the ask ends within its wait whatever the running
// one does.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::app {

class InstanceLock;

inline constexpr std::string_view showPanelRequest = "show-panel\n";
inline constexpr std::string_view shownAnswer = "shown\n";

// The address of `name` in the folder open as `folder`, reached through the descriptor so that a
// data folder of any length fits in a socket address; nothing when the name cannot be put there.
std::optional<std::pair<sockaddr_un, socklen_t>> socketAddressIn(int folder, std::string_view name);

enum class Reply {
    answered,  // it showed its panel
    silent,  // it took the request but did not answer within the wait
    busy,  // it takes no connection now (its backlog is full)
    nobodyListens,  // no socket, or nobody behind it: the holder quits, or has not listened yet
    closed,  // it closed the request unanswered: it is quitting
    unreachable,  // this launch may not reach it (another user's folder or peer, a sandbox's walls)
};

struct Asked {
    Reply reply = Reply::nobodyListens;
    std::optional<pid_t> process;  // the peer's, as the socket tells
};

// Asks the instance listening in the private folder of the data folder `dataFolder` opened to
// show its panel.
Asked askToShowPanel(const InstanceLock& dataFolder, std::chrono::milliseconds wait);

}  // namespace velmora::app
