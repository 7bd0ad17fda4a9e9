#include "apertium_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::platform::translation::testing {

ApertiumDataFixture::ApertiumDataFixture() { std::filesystem::create_directories(directory_ / "modes"); }

void ApertiumDataFixture::addMode(std::string_view name, std::string_view pipeline)
{
    std::ofstream(directory_ / "modes" / (std::string(name) + ".mode")) << pipeline << '\n';
}

LanguageAvailability ApertiumDataFixture::availability(std::set<std::string, std::less<>> installedPackages) const
{
    return LanguageAvailability({directory_, std::make_shared<FakePackageStates>(std::move(installedPackages))});
}

ArrivalSignal::ArrivalSignal(const std::filesystem::path& folder) : path_(folder / "arrived")
{
    if (::mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo");
    // Open at once, without waiting for a writer: the pipeline's tee can then open its end.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("open fifo");
}

ArrivalSignal::~ArrivalSignal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ArrivalSignal::waitForInput()
{
    pollfd input{fd_, POLLIN, 0};
    if (::poll(&input, 1, 20'000) <= 0 || (input.revents & POLLIN) == 0)
        return false;
    char byte = 0;
    return ::read(fd_, &byte, 1) == 1;
}

bool ArrivalSignal::hasInput()
{
    pollfd input{fd_, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

std::vector<pid_t> childProcessIds()
{
    const auto self = ::getpid();
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == self)
            children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return children;
}

int childProcessCount() { return static_cast<int>(childProcessIds().size()); }

}  // namespace velmora::platform::translation::testing
