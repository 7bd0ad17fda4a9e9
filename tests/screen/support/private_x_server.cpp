#include "screen/support/private_x_server.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace {

std::filesystem::path findProgram(const char* name)
{
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const auto path = std::filesystem::path(folder) / name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Xvfb writes its display number and a newline to the descriptor it was given.
std::string readDisplayNumber(int fd)
{
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, 1000);
        char buffer[32];
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        else if (count == 0)
            break;
    }
    const auto end = text.find('\n');
    if (end == std::string::npos || end == 0)
        throw std::runtime_error("Xvfb did not report its display");
    return text.substr(0, end);
}

// X servers that start or end at the same moment can take the same display number and remove
// each other's socket and lock files, so starts and ends of test servers go one at a time.
class ServerStartLock {
public:
    ServerStartLock() : fd_(::open("/tmp/velmora-test-xserver.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~ServerStartLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ServerStartLock(const ServerStartLock&) = delete;
    ServerStartLock& operator=(const ServerStartLock&) = delete;

private:
    int fd_;
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* value)
{
    return Reply<T>(value, &std::free);
}

// A connection to the server with RandR 1.5 negotiated, for one change.
class RandrConnection {
public:
    explicit RandrConnection(const std::string& displayName) : c_(xcb_connect(displayName.c_str(), nullptr))
    {
        if (xcb_connection_has_error(c_) != 0) {
            xcb_disconnect(c_);
            throw std::runtime_error("cannot connect to " + displayName);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const auto version = reply(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
            xcb_disconnect(c_);
            fail("RandR 1.5 is missing");
        }
    }
    ~RandrConnection() { xcb_disconnect(c_); }
    RandrConnection(const RandrConnection&) = delete;
    RandrConnection& operator=(const RandrConnection&) = delete;

    xcb_connection_t* get() const { return c_; }
    const xcb_screen_t& screen() const { return *root_; }

    xcb_atom_t atom(const std::string& name) const
    {
        const auto answer = reply(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
        if (!answer)
            fail("cannot intern " + name);
        return answer->atom;
    }

    void check(xcb_void_cookie_t cookie, const std::string& what) const
    {
        if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
            const int code = error->error_code;
            std::free(error);
            fail(what + " failed with X error " + std::to_string(code));
        }
    }

    [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error(what); }

private:
    xcb_connection_t* c_;
    const xcb_screen_t* root_ = nullptr;
};

// Xvfb has one output on one CRTC.
struct Output {
    xcb_randr_output_t output = XCB_NONE;
    xcb_randr_crtc_t crtc = XCB_NONE;
    xcb_timestamp_t configTimestamp = XCB_CURRENT_TIME;
    std::vector<xcb_randr_mode_info_t> modes;
};

Output firstOutput(const RandrConnection& c)
{
    const auto resources = reply(xcb_randr_get_screen_resources_reply(
        c.get(), xcb_randr_get_screen_resources(c.get(), c.screen().root), nullptr));
    if (!resources || resources->num_outputs < 1 || resources->num_crtcs < 1)
        RandrConnection::fail("the screen has no output");
    Output result;
    result.output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
    result.crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[0];
    result.configTimestamp = resources->config_timestamp;
    const auto* modes = xcb_randr_get_screen_resources_modes(resources.get());
    result.modes.assign(modes, modes + xcb_randr_get_screen_resources_modes_length(resources.get()));
    return result;
}

// The server's mode of this size, or a new one made for it and offered by the output.
xcb_randr_mode_t modeOfSize(const RandrConnection& c, const Output& output, int width, int height)
{
    for (const auto& mode : output.modes)
        if (mode.width == width && mode.height == height)
            return mode.id;
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    xcb_randr_mode_info_t info{};
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.htotal = info.width;
    info.vtotal = info.height;
    info.dot_clock = static_cast<std::uint32_t>(width * height * 60);
    info.name_len = static_cast<std::uint16_t>(name.size());
    xcb_generic_error_t* error = nullptr;
    const auto made = reply(xcb_randr_create_mode_reply(
        c.get(), xcb_randr_create_mode(c.get(), c.screen().root, info, info.name_len, name.c_str()), &error));
    std::free(error);
    if (!made)
        RandrConnection::fail("the server made no " + name + " mode");
    c.check(xcb_randr_add_output_mode_checked(c.get(), output.output, made->mode), "adding the " + name + " mode");
    return made->mode;
}

}  // namespace

bool PrivateXServer::isAvailable() { return !findProgram("Xvfb").empty(); }

PrivateXServer::PrivateXServer() : PrivateXServer(Options{}) { }

PrivateXServer::PrivateXServer(Options options)
{
    const auto xvfb = findProgram("Xvfb");
    if (xvfb.empty())
        throw std::runtime_error("Xvfb is not installed");
    std::vector<std::string> arguments = {"-displayfd", "1", "-screen", "0",
                                          std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                          "+extension", "RANDR", "-nolisten", "tcp",
                                          // Without it the server resets when its last client leaves,
                                          // and a connection made at that moment fails.
                                          "-noreset"};
    arguments.insert(arguments.end(), {options.composite ? "+extension" : "-extension", "Composite"});
    // Ended with this program however it ends (a crash runs no destructor): SIGTERM, so that the
    // server still removes its socket and lock file.
    platform::process::ProcessCommand command{xvfb, arguments};
    if (const auto setpriv = findProgram("setpriv"); !setpriv.empty()) {
        arguments.insert(arguments.begin(), {"--pdeathsig", "TERM", xvfb.string()});
        command = {setpriv, arguments};
    }
    const ServerStartLock lock;
    server_ =
        std::make_unique<platform::process::ProcessPipeline>(std::span(&command, 1), std::span<const std::string>{});
    displayName_ = ":" + readDisplayNumber(server_->output());
}

PrivateXServer::~PrivateXServer()
{
    // Asked to end, so that the server removes its socket and lock file.
    const ServerStartLock lock;
    for (auto* process : {compositor_.get(), server_.get()}) {
        if (process == nullptr || process->exitStatus())
            continue;
        for (const pid_t pid : process->processIds())
            ::kill(pid, SIGTERM);
        process->waitForExit();
    }
    compositor_.reset();
    server_.reset();
}

void PrivateXServer::kill()
{
    const ServerStartLock lock;
    compositor_.reset();
    if (server_)
        server_->terminate();
}

void PrivateXServer::startCompositingManager()
{
    const auto program = findProgram("xcompmgr");
    if (program.empty())
        throw std::runtime_error("xcompmgr is not installed");
    const platform::process::ProcessCommand command{program, {}};
    const std::string environment[] = {"DISPLAY=" + displayName_};
    compositor_ = std::make_unique<platform::process::ProcessPipeline>(std::span(&command, 1), std::span(environment));
    // A compositing manager owns the _NET_WM_CM_S0 selection once it has redirected the screen.
    int screen = 0;
    xcb_connection_t* c = xcb_connect(displayName_.c_str(), &screen);
    const auto* cookie = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, cookie), nullptr);
    const xcb_atom_t selection = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < limit) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        managed = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        if (!managed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
    if (!managed)
        throw std::runtime_error("xcompmgr did not take the screen");
}

void PrivateXServer::stopCompositingManager()
{
    if (!compositor_)
        return;
    compositor_->terminate();
    compositor_.reset();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(displayName_.c_str(), &screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    const xcb_atom_t selection = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool owned = true; owned && std::chrono::steady_clock::now() < limit;) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        owned = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        if (owned)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
}

}  // namespace velmora::testing

namespace velmora::testing {

void PrivateXServer::resize(int width, int height)
{
    const RandrConnection c(displayName_);
    const Output output = firstOutput(c);
    const xcb_randr_mode_t mode = modeOfSize(c, output, width, height);
    const xcb_screen_t& screen = c.screen();
    const auto millimetres = [](int pixels, int oldPixels, int oldMillimetres) {
        return static_cast<std::uint32_t>((std::int64_t{pixels} * oldMillimetres + oldPixels / 2) / oldPixels);
    };
    const auto setScreenSize = [&] {
        c.check(xcb_randr_set_screen_size_checked(
                    c.get(), screen.root, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                    millimetres(width, screen.width_in_pixels, screen.width_in_millimeters),
                    millimetres(height, screen.height_in_pixels, screen.height_in_millimeters)),
                "setting the screen size");
    };
    // The screen always holds the CRTC: a larger screen comes before the CRTC grows, a smaller one
    // after it shrank.
    const bool grows = width > screen.width_in_pixels || height > screen.height_in_pixels;
    xcb_grab_server(c.get());
    if (grows)
        setScreenSize();
    const auto set = reply(xcb_randr_set_crtc_config_reply(
        c.get(),
        xcb_randr_set_crtc_config(c.get(), output.crtc, XCB_CURRENT_TIME, output.configTimestamp, 0, 0, mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output.output),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        xcb_ungrab_server(c.get());
        RandrConnection::fail("the server refused the CRTC's new mode");
    }
    if (!grows)
        setScreenSize();
    xcb_ungrab_server(c.get());
    xcb_flush(c.get());
}

void PrivateXServer::addMonitor(const Monitor& monitor)
{
    const RandrConnection c(displayName_);
    struct {
        xcb_randr_monitor_info_t info;
        xcb_randr_output_t output;
    } body{};
    body.info.name = c.atom(monitor.name);
    body.info.primary = monitor.primary ? 1 : 0;
    body.info.x = static_cast<std::int16_t>(monitor.x);
    body.info.y = static_cast<std::int16_t>(monitor.y);
    body.info.width = static_cast<std::uint16_t>(monitor.width);
    body.info.height = static_cast<std::uint16_t>(monitor.height);
    // At the screen's dots per inch.
    body.info.width_in_millimeters = static_cast<std::uint32_t>(monitor.width * c.screen().width_in_millimeters /
                                                                std::max<int>(1, c.screen().width_in_pixels));
    body.info.height_in_millimeters = static_cast<std::uint32_t>(monitor.height * c.screen().height_in_millimeters /
                                                                 std::max<int>(1, c.screen().height_in_pixels));
    if (monitor.listsTheOutput) {
        body.info.nOutput = 1;
        body.output = firstOutput(c).output;
    }
    // Sent by hand: libxcb-randr 1.15's xcb_randr_set_monitor leaves the length of its trailing
    // padding uninitialised, so the request it sends has a random length (an assertion or a crash).
    struct {
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint16_t length = 0;
        xcb_window_t window;
    } header{.window = c.screen().root};
    iovec parts[4] = {};
    parts[2] = {&header, sizeof header};
    parts[3] = {&body, sizeof body.info + sizeof(xcb_randr_output_t) * body.info.nOutput};
    xcb_protocol_request_t request{};
    request.count = 2;
    request.ext = &xcb_randr_id;
    request.opcode = XCB_RANDR_SET_MONITOR;
    request.isvoid = 1;
    const xcb_void_cookie_t cookie{xcb_send_request(c.get(), XCB_REQUEST_CHECKED, parts + 2, &request)};
    c.check(cookie, "adding the monitor " + monitor.name);
}

void PrivateXServer::removeMonitor(const std::string& name)
{
    const RandrConnection c(displayName_);
    c.check(xcb_randr_delete_monitor_checked(c.get(), c.screen().root, c.atom(name)), "removing the monitor " + name);
}

}  // namespace velmora::testing
