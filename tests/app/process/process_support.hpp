#pragma once
// What the tests of the velmora executable share: launching it over folders of the test's own,
// waiting for what it does (a line in its log, its session journal, its end), the windows it shows,
// another process's lock on its settings folder, and an accessibility bus to press its buttons on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::process_test {

using Environment = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path velmoraExecutable();
// velmora-dev of the same build.
std::filesystem::path velmoraDevExecutable();

// Why a test through the windows of the executable cannot run here, or empty when it can: velmora
// built, a private desktop and an accessibility bus.
std::string missingForWindows();

// Why a test that plays speech to the test run's audio server and follows it through the windows
// of the executable cannot run here, or empty when it can: velmora (and velmora-dev with
// `withDev`) built, a private desktop, an accessibility bus, PULSE_SERVER, and paplay and each of
// `commands` on PATH.
std::string missingForSpeakingWindows(bool withDev, const std::vector<std::string>& commands = {});

// What velmora-dev's fake service printed as "WHAT: VALUE" (origin, profile), once it serves.
std::optional<std::string> servedValue(const std::filesystem::path& log, const std::string& what);

struct Launched {
    pid_t pid = -1;
    std::filesystem::path stderrFile;
};

// Starts velmora with `arguments`, the environment changed by `set` (an empty value unsets), its
// standard error into a file.
Launched launch(const std::vector<std::string>& arguments, const Environment& set,
                const std::filesystem::path& stderrFile);

// As `launch`, run through `wrapper` (a command that ends by running its arguments, such as
// `unshare -n` or `setpriv --reuid=N ...`): the process is velmora once the wrapper ran it.
Launched launchThrough(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
                       const Environment& set, const std::filesystem::path& stderrFile);

// Runs `argv` (a path, or a name found on PATH) in `folder` with the core size limit raised to the
// hard limit, as `ulimit -c unlimited` does where the hard limit allows.
Launched launchKeepingCores(const std::vector<std::string>& argv, const Environment& set,
                            const std::filesystem::path& stderrFile, const std::filesystem::path& folder);

// English to Spanish, a direction whose on-device pair is installed here, as `velmora-dev direction
// en es` stores it, in the settings under `home`.
void storeEnglishToSpanish(const std::filesystem::path& home);

// DISPLAY and the settings and data folders under `home`.
Environment isolatedIn(std::string display, const std::filesystem::path& home);

// The exit status, or nothing when the process neither exited nor was killed within `limit`.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit);
// The status within `limit`; a process still running then is killed, so that no test leaves one.
std::optional<int> endedWithin(pid_t pid, std::chrono::seconds limit);
// `signal`, and the status (the process killed after a guard of 30 s).
std::optional<int> quitWith(pid_t pid, int signal = 15);

// Sends `signal` and waits until the process has taken it (no longer pending), so that a second
// signal of the same kind is a second request rather than merged into the first.
void signalTaken(pid_t pid, int signal);

// Whether the process runs: neither collected nor ended and waiting to be collected.
bool stillRuns(pid_t pid);

// Until `done` holds, or `alive` ended, or `guard` passed.
bool waitUntil(const std::function<bool()>& done, pid_t alive, std::chrono::seconds guard = std::chrono::seconds(60));

// A command's standard output.
std::string output(const std::string& command);
std::string readText(const std::filesystem::path& path);
// Waits until the file holds `text`, or the process ended, or a minute passed (a guard, not a
// time the event needs).
bool waitForText(const std::filesystem::path& file, const std::string& text, pid_t alive);

struct XWindow {
    std::string id;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The viewable windows of velmora's class on `display` (the test's own when empty), with their
// places and sizes.
std::vector<XWindow> viewableVelmoraWindows(const std::string& display = {});
// The panel: a viewable window of velmora's wider than the tray icon.
std::optional<XWindow> shownPanel(const std::string& display = {});

// What the window manager of `display` says of `window`: Normal, Iconic, or empty when it does not
// manage it (withdrawn).
std::string wmState(const std::string& display, const std::string& window);
// Requests to the window manager of `display`, as a desktop's own controls send them: "show
// desktop" on or off, and a window's close button.
void showDesktop(const std::string& display, bool on);
// Asks the window manager to minimize `window` (ICCCM's iconify request, what a minimize key sends)
// until it has (unmapped the window, WM_STATE Iconic), or `guard` passed. The window must be
// managed and shown.
bool iconify(const std::string& display, const std::string& window, std::chrono::seconds guard);
void askToClose(const std::string& display, const std::string& window);

// A helper program on `display` (a tray, say), its output into `log`; ended when this goes.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::string& display, const std::filesystem::path& log);
    // With the environment changed by `set` (an empty value unsets).
    Program(const std::vector<std::string>& argv, const Environment& set, const std::filesystem::path& log);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    pid_t pid = -1;
};

// A launched Velmora still running when this goes is killed, and waited for.
struct KilledAtExit {
    pid_t pid = -1;
    ~KilledAtExit();
};

std::filesystem::path journalIn(const std::filesystem::path& home);
std::filesystem::path abnormalInboxIn(const std::filesystem::path& home);
// The identifier of the launch event that opened the session in the journal: another launch that
// started a session of its own would replace it.
std::string journalLaunchId(const std::filesystem::path& home);
// Until the report centre has started this run's session (it files the previous one first), or
// the process ended, or a minute passed (a guard). The session `left` (read before the launch) is
// an earlier run's.
bool sessionStarted(const std::filesystem::path& home, pid_t alive, const std::string& left = {});

// How a later launch settled beside a running one over `home`: its status, or that it started a
// session of its own beside the running one (the journal's session `session` replaced), or neither
// within a minute (then it is ended).
struct Settled {
    std::optional<int> status;
    bool ranBeside = false;
};
Settled settle(const Launched& later, const std::filesystem::path& home, const std::string& session);

// A mount the test made at `at`, unmounted (lazily where it is still busy) when this goes.
struct UnmountAtEnd {
    std::filesystem::path at;
    ~UnmountAtEnd();
};

// Another process's lock on the settings folder, as a stopped velmora-dev would hold it.
struct SettingsLockHolder {
    explicit SettingsLockHolder(const std::filesystem::path& folder);
    ~SettingsLockHolder();
    void release();
    int fd = -1;
    bool locked = false;
};

// A session bus private to the test, as a desktop session gives every program of a person: a
// dbus-daemon run as `user` (this process's own when none), which admits that user alone, with
// its socket in `folder`. Ended with this object.
class SessionBus {
public:
    // Nothing when dbus-daemon and dbus-send are there; otherwise what is missing.
    static std::string missing();
    // Throws std::runtime_error when the bus does not start.
    explicit SessionBus(const std::filesystem::path& folder, std::optional<uid_t> user = std::nullopt);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    std::string address() const { return "unix:path=" + socket().string(); }
    std::filesystem::path socket() const { return folder_ / "bus"; }
    // The connection that owns `name` now (":1.4"), or nothing.
    std::optional<std::string> owner(const std::string& name) const;
    // The process of the connection that owns `name` now, or nothing.
    std::optional<pid_t> ownerProcess(const std::string& name) const;
    // The daemon's process, for a test that stops it.
    pid_t daemon() const { return daemon_; }
    // How many sockets stand at the bus's path (/proc/net/unix): the daemon's own and one for each
    // connection to it, counted as soon as a client connects, also while the daemon is stopped.
    std::size_t socketsAtPath() const;
    // Ends the daemon now, as a desktop session's bus ends at logout.
    void end();

private:
    std::filesystem::path folder_;
    std::optional<uid_t> user_;
    pid_t daemon_ = -1;
};

// The keyring of a login of the test's own: a gnome-keyring-daemon on `sessionBus` whose login
// keyring is made and unlocked without a prompt, its files in `folder`. Ended with this object.
class PrivateKeyring {
public:
    // Nothing when gnome-keyring-daemon, gdbus and secret-tool are there; otherwise what is missing.
    static std::string missing();
    // Throws std::runtime_error when the keyring does not come up. Without `withLoginKeyring`, the
    // Secret Service of a login that has no keyring yet (an empty keyrings folder): the first store
    // makes the keyring asks the person to make one, in its own dialog.
    PrivateKeyring(const std::filesystem::path& folder, std::string sessionBus, bool withLoginKeyring = true);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // How many items whose `attribute` is `value` the keyring holds, locked or not.
    std::size_t items(const std::string& attribute, const std::string& value) const;
    // Deletes every item whose `attribute` is `value`, as `secret-tool clear` does.
    void clear(const std::string& attribute, const std::string& value) const;
    // Locks the login keyring, as a screen lock or a time-out does; its unlock dialog then asks for
    // password().
    bool lock() const;
    const std::string& password() const { return password_; }

private:
    std::string bus_;
    std::string password_;
    pid_t daemon_ = -1;
};

// The keyring's own dialogs (gcr's prompter, as a desktop starts it on the session bus) on
// `display`: a person answers the unlock dialog or cancels it. Ended with this object.
class KeyringPrompter {
public:
    // Nothing when gcr-prompter and xdotool are there; otherwise what is missing.
    static std::string missing();
    KeyringPrompter(std::string display, std::string sessionBus, std::filesystem::path log);
    // Starts the prompter where it does not run (it ends by itself a while after its last dialog,
    // as a desktop's does, which starts it again when the keyring asks), until it is on the bus.
    bool ready();
    // The title of the dialog showing now, or nothing.
    std::optional<std::string> dialog() const;
    // Until a dialog whose title holds `title` shows (while `alive` runs, a minute at most).
    bool waitForDialog(const std::string& title, pid_t alive) const;
    // Types the text into the dialog showing and presses Return.
    bool answer(const std::string& text) const;
    // The dialog that makes a keyring: the password typed twice (its two fields), then Return.
    bool answerNewKeyring(const std::string& password) const;
    // Presses Escape in the dialog showing: its Cancel.
    bool cancel() const;

private:
    std::optional<std::string> window() const;
    // xdotool's commands, in turn, on the dialog showing.
    bool press(const std::vector<std::string>& keystrokes) const;
    std::string display_;
    std::string bus_;
    std::filesystem::path log_;
    std::optional<Program> program_;
};

// Whether velmora logs on standard error here (no journal to take its lines).
bool logsOnStandardError();

// An accessibility bus private to the test, which Qt finds through a session bus of the test's own,
// so that a test presses the application's buttons where a screen reader finds them
// (scripts/a11y-find.py), wherever the layout puts them.
class AccessibilityBus {
public:
    // Nothing when everything is there; otherwise what is missing.
    static std::string missing();

    // Throws std::runtime_error when the buses do not start.
    explicit AccessibilityBus(const std::filesystem::path& folder);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // What velmora needs to show itself on the bus.
    Environment environment() const;
    // The session bus the accessibility bus is found through, where other programs of the
    // desktop (a tray) may run too.
    const std::string& sessionBus() const { return sessionBus_; }
    // Clicks the showing widget of `role` named `name` on `display`, once it shows (while `alive`
    // runs, a minute at most); with `within`, only one inside the object of that name (a dialog's
    // button, where the window behind has one of the same name). With `atStart`, near its start
    // rather than its centre: a check box's or radio button's indicator, where its row is wider
    // than its text.
    bool click(const std::string& display, const std::string& role, const std::string& name, pid_t alive,
               const std::string& within = {}, bool atStart = false) const;
    // Presses it through its action, as a screen reader does, once it shows and is enabled (a
    // disabled button takes no press: one still waiting for what it needs is waited for): also where
    // a scrolled view has it out of sight.
    bool press(const std::string& role, const std::string& name, pid_t alive, const std::string& within = {}) const;
    // The centre on the screen of the showing widget of `role` named `name` (with `within`, one
    // inside the object of that name), or nothing when none shows now.
    std::optional<std::pair<int, int>> where(const std::string& role, const std::string& name,
                                             const std::string& within = {}, bool atStart = false) const;
    // Whether a widget of `role` named `name` shows now; with `checked`, only one that is checked.
    bool shows(const std::string& role, const std::string& name, bool checked = false) const;
    // Whether the showing widget of `role` named `name` is held down now (pressed, not yet released).
    bool showsPressed(const std::string& role, const std::string& name) const;
    // The text the showing widget of `role` named `name` holds now, or nothing when none shows.
    std::optional<std::string> text(const std::string& role, const std::string& name) const;
    // The accessible description of the showing widget of `role` named `name` (what a drawn widget
    // says it shows), or nothing when none shows.
    std::optional<std::string> description(const std::string& role, const std::string& name) const;

private:
    std::filesystem::path folder_;
    std::string sessionBus_;
    std::string accessibilityBus_;
    pid_t daemon_ = -1;
    pid_t launcher_ = -1;
};

}  // namespace velmora::process_test
