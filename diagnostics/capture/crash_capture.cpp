#include "diagnostics/capture/crash_capture.hpp"

#include "platform/files/files.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace velmora::diagnostics {

namespace {

constexpr int capturedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t maxFrames = 128;
constexpr std::size_t alternateStackSize = 64 * 1024;

// Everything the handler reads, prepared at installation so that the handler only copies bytes.
struct HandlerState {
    char dumpPath[PATH_MAX];
    char version[128];
    char binaryName[256];
    char buildId[160];
    std::uintptr_t loadBias;
    std::uintptr_t textBegin;
    std::uintptr_t textEnd;
};

HandlerState handlerState;
std::atomic<bool> handlerEntered{false};
std::once_flag installOnce;

// Async-signal-safe line building into a fixed buffer.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) { }
    ~LineWriter() { flush(); }

    void text(const char* s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void decimal(std::int64_t value)
    {
        if (value < 0) {
            put('-');
            value = -value;
        }
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            put(digits[--count]);
    }
    void hex(std::uint64_t value)
    {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        while (count > 0)
            put(digits[--count]);
    }
    void flush()
    {
        std::size_t offset = 0;
        while (offset < used_) {
            const ssize_t written = ::write(fd_, buffer_ + offset, used_ - offset);
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                break;
            }
            offset += static_cast<std::size_t>(written);
        }
        used_ = 0;
    }

private:
    void put(char c)
    {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = c;
    }

    int fd_;
    char buffer_[512];
    std::size_t used_ = 0;
};

std::uintptr_t interruptedProgramCounter(void* context)
{
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc == nullptr)
        return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void writeDump(int signal, void* context)
{
    const int fd = ::open(handlerState.dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        LineWriter out(fd);
        out.text("velmora-crash 1\nsignal ");
        out.decimal(signal);
        out.text("\ntime ");
        out.decimal(now.tv_sec);
        out.text("\nversion ");
        out.text(handlerState.version);
        out.text("\nbinary ");
        out.text(handlerState.binaryName);
        out.text("\nbuild-id ");
        out.text(handlerState.buildId);
        out.text("\n");

        void* frames[maxFrames];
        const int count = ::backtrace(frames, static_cast<int>(maxFrames));
        const std::uintptr_t interrupted = interruptedProgramCounter(context);
        // The frames before the interrupted one are this handler and the signal trampoline.
        int first = -1;
        for (int i = 0; i < count && first < 0; ++i) {
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == interrupted)
                first = i;
        }
        if (first < 0) {
            // The unwinder did not pass through the signal frame: keep the interrupted frame only.
            if (interrupted >= handlerState.textBegin && interrupted < handlerState.textEnd) {
                out.text("frame ");
                out.hex(interrupted - handlerState.loadBias);
                out.text("\n");
            }
        }
        for (int i = first < 0 ? count : first; i < count; ++i) {
            auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
            if (address < handlerState.textBegin || address >= handlerState.textEnd)
                continue;
            // Callers' frames hold return addresses: step back into the call instruction so that
            // addr2line names the calling line.
            if (i != first)
                address -= 1;
            out.text("frame ");
            out.hex(address - handlerState.loadBias);
            out.text("\n");
        }
        out.text("end\n");
    }
    ::close(fd);
}

void fatalSignalHandler(int signal, siginfo_t*, void* context)
{
    // A second fatal signal (another thread, or a fault inside this handler) dies by default.
    if (!handlerEntered.exchange(true)) {
        const int savedErrno = errno;
        writeDump(signal, context);
        errno = savedErrno;
    }
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Pending until the handler returns, then delivered with the default action; a fault
    // re-executes the instruction and faults again, also with the default action.
    ::raise(signal);
}

bool copyText(char* target, std::size_t capacity, std::string_view text)
{
    if (text.size() >= capacity)
        return false;
    std::memcpy(target, text.data(), text.size());
    target[text.size()] = '\0';
    return true;
}

std::string singleLine(std::string_view text)
{
    std::string line;
    for (const char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

std::string randomHex()
{
    auto text = platform::lowercaseUuidString(platform::randomUuid());
    std::erase(text, '-');
    return text;
}

std::expected<CrashCaptureInstallation, std::error_code> install(const std::filesystem::path& folder,
                                                                 std::string_view applicationVersion)
{
    auto identity = currentExecutableIdentity();
    if (!identity)
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    if (auto created = files::ensureDirectory(folder); !created)
        return std::unexpected(created.error());
    CrashCaptureInstallation installation{folder / ("crash-" + randomHex() + ".dump"), *identity};

    if (!copyText(handlerState.dumpPath, sizeof handlerState.dumpPath, installation.dumpFile.string()) ||
        !copyText(handlerState.version, sizeof handlerState.version, singleLine(applicationVersion)) ||
        !copyText(handlerState.binaryName, sizeof handlerState.binaryName, singleLine(identity->name)) ||
        !copyText(handlerState.buildId, sizeof handlerState.buildId, buildIdHex(identity->buildId)))
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    handlerState.loadBias = identity->loadBias;
    handlerState.textBegin = identity->textBegin;
    handlerState.textEnd = identity->textEnd;

    // The first backtrace loads the unwinder library, which a signal handler must not do.
    void* warmUp[4];
    (void)::backtrace(warmUp, 4);

    // The alternate stack serves the installing thread, so that a stack overflow there is caught.
    static void* alternateStack = std::malloc(alternateStackSize);
    if (alternateStack != nullptr) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = alternateStackSize;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action { };
    action.sa_sigaction = &fatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : capturedSignals)
        ::sigaction(signal, &action, nullptr);
    return installation;
}

}  // namespace

std::expected<CrashCaptureInstallation, std::error_code> installCrashCapture(const std::filesystem::path& folder,
                                                                             std::string_view applicationVersion)
{
    std::optional<std::expected<CrashCaptureInstallation, std::error_code>> result;
    std::call_once(installOnce, [&] { result = install(folder, applicationVersion); });
    if (!result)
        return std::unexpected(std::make_error_code(std::errc::operation_in_progress));
    return *result;
}

bool isCrashDumpFileName(std::string_view name)
{
    constexpr std::string_view prefix = "crash-", suffix = ".dump";
    if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    for (const char c : name.substr(prefix.size(), 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace velmora::diagnostics
