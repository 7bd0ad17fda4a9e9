// Linked into every test program: when a test crashes, the stacks of all its threads go to stderr
// before the process dies, so that a crash seen once (on a CI machine, say) can be read from the log.
// gdb attaches to the crashing process and prints them; without gdb, glibc's own backtrace of the
// crashing thread is printed instead. ThreadSanitizer builds keep the sanitizer's own report.

#include <array>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if !defined(__SANITIZE_THREAD__)

void writeText(const char* text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

bool printStacksWithGdb()
{
    // The process's number as text, without the allocation that snprintf may do.
    char pidText[24];
    char* end = pidText + sizeof pidText - 1;
    *end = '\0';
    char* digits = end;
    for (auto pid = static_cast<unsigned long>(::getpid()); digits == end || pid != 0; pid /= 10)
        *--digits = static_cast<char>('0' + pid % 10);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execlp("gdb", "gdb", "-batch", "-nx", "-q", "-p", digits, "-ex", "thread apply all bt", nullptr);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void onCrash(int signal)
{
    writeText("\n*** test program crashed: ");
    writeText(strsignal(signal));
    writeText("; stacks follow\n");
    if (!printStacksWithGdb()) {
        std::array<void*, 64> frames{};
        ::backtrace_symbols_fd(frames.data(), ::backtrace(frames.data(), static_cast<int>(frames.size())),
                               STDERR_FILENO);
    }
    // Die of the same signal, as the test runner expects.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

struct CrashReport {
    CrashReport()
    {
        // Where ptrace is limited to ancestors, let the child debugger attach to us.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // Loads libgcc's unwinder now rather than inside the handler.
        std::array<void*, 2> frames{};
        (void)::backtrace(frames.data(), static_cast<int>(frames.size()));
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
            struct sigaction action { };
            action.sa_handler = onCrash;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(signal, &action, nullptr);
        }
    }
} crashReport;

#endif

}  // namespace
