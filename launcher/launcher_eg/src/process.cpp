/*
 * Starts a configured program in its own process group, watches it through its wait status and
 * stops the whole group on request. spawn() prepares arguments, environment and descriptors,
 * forks, and learns over a close-on-exec pipe whether exec succeeded before it hands back a Child.
 * ChildGuard keeps that Child and routes polling and stopping to it. Reaping goes through
 * Child::try_wait() or Child::wait(), which store the status so that a later call does not wait on
 * the pid again.
 */
#include "process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"
#include "paths.hpp"
#include "text.hpp"

extern char** environ;

namespace QuillonDesk::process {
namespace fs = std::filesystem;
using logging::Level;
using logging::log;

namespace {

// With a poll every 100 ms the grace allows about 30 checks before SIGKILL.
constexpr auto kGrace = std::chrono::seconds(3);
constexpr auto kGracePoll = std::chrono::milliseconds(100);

// Sole owner of one descriptor, closed on destruction; -1 means that it holds none. Moving leaves
// the source at -1, so a descriptor is not closed twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        // The argument is evaluated before reset() closes anything, so even a move onto itself
        // keeps the descriptor open.
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both members stay at -1 when no log is opened, which run_child() takes as leaving the inherited
// stream in place.
struct LogFds {
    Fd out;
    Fd err;
};

// The child's log file, opened twice for appending; an error names only its outermost cause.
Result<LogFds> open_child_log(std::string_view name, const fs::path& dir) {
    if (Status created = paths::create_folders(dir); !created)
        return std::move(created).error().context(fmt::format("failed to create child log dir {}", text::display(dir)));
    const fs::path file = dir / fmt::format("{}.log", name);
    struct stat info {};
    // The size is checked only here, before a start, so a running child may grow its log past the
    // limit. A failing stat, as for a file not yet created, skips the truncation, and a file of
    // exactly the limit is kept.
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > logging::kTruncateAboveBytes) {
        log(Level::Info, logging::kProcess, "child log {} exceeds {} bytes; truncating", text::display(file),
            logging::kTruncateAboveBytes);
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return Error::system(errno).context(fmt::format("failed to truncate {}", text::display(file)));
        ::close(fd);
    }
    LogFds fds;
    // O_APPEND places each write at the current end of the file, so stdout and stderr do not
    // overwrite each other although they have separate file offsets. If the second open fails, the
    // first descriptor is closed with `fds`.
    for (Fd* slot : {&fds.out, &fds.err}) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return Error::system(errno).context(fmt::format("failed to open {}", text::display(file)));
        slot->reset(fd);
    }
    return fds;
}

std::string args_display(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted(args[i]);
    }
    return out + "]";
}

// In the forked child: only async-signal-safe calls until exec. A failure is reported as its errno.
// `fd_limit` bounds the descriptors to mark close-on-exec where the kernel has no close_range.
[[noreturn]] void run_child(int report_fd, int stdin_fd, int out_fd, int err_fd, const char* cwd, char** argv,
                            char** envp, int fd_limit) {
    // Sends the errno to the parent blocked in spawn(), then leaves with _exit, which skips the
    // atexit handlers and the stdio buffers copied from the launcher.
    const auto fail = [report_fd](int code) {
        ssize_t ignored = ::write(report_fd, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    };
    // A source already sitting on one of the standard numbers (a launcher started with a closed standard
    // stream) is first moved above them: dup2 onto itself would keep its close-on-exec flag, and a later
    // dup2 could overwrite it.
    const auto lift = [&fail](int fd) {
        // A negative number passes through unchanged and later means "inherit". If the launcher
        // started with stdin closed, /dev/null may have been opened as 0 and is moved here to 3 or
        // above.
        if (fd < 0 || fd > STDERR_FILENO) return fd;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) fail(errno);
        return moved;
    };
    stdin_fd = lift(stdin_fd);
    out_fd = lift(out_fd);
    err_fd = lift(err_fd);
    // The copy made by dup2 lacks the close-on-exec flag, so it survives exec while its source
    // does not.
    if (::dup2(stdin_fd, STDIN_FILENO) < 0) fail(errno);
    if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) fail(errno);
    if (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0) fail(errno);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // new program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask also survives exec; with an inherited block on SIGTERM the child would not
    // react to a polite stop.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Makes the child's pid its group id as well, which the killpg calls in terminate() depend on.
    // It happens before exec, and the parent waits for the exec result, so the group exists by the
    // time spawn() returns a Child.
    if (::setpgid(0, 0) != 0) fail(errno);
    // The child sees its three standard streams and nothing else: the launcher's own descriptors are all
    // close-on-exec already, but one it inherited from its parent would otherwise pass on to the child.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Descriptors are marked rather than closed because report_fd must stay writable until
        // exec has succeeded.
        for (int fd = STDERR_FILENO + 1; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The program is searched along the PATH of the environment the child receives.
    environ = envp;
    ::execvp(argv[0], argv);
    // Reached only when exec failed, since a successful exec does not return.
    fail(errno);
    ::_exit(127);
}

}  // namespace

// ---- Child ----------------------------------------------------------------------------------------------------
Result<std::optional<int>> Child::try_wait() {
    // A stored status must be answered from memory: the kernel has already released the pid, and
    // another waitpid would fail or concern a different process.
    if (status_) return status_;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Error::system(errno);
    // With WNOHANG, 0 means that the child exists but has not ended; the empty optional tells this
    // apart from an error.
    if (r == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

Result<int> Child::wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Error::system(errno);
    status_ = status;
    return status;
}

// ---- starting -------------------------------------------------------------------------------------------------
Result<Child> spawn(std::string_view name, const config::ResolvedProgram& program,
                    const config::LoggingConfig& logging) {
    const auto spawn_error = [&](Error cause) {
        return std::move(cause).context(fmt::format("failed to spawn {}: {}", name, program.command));
    };

    // Everything the child needs is built before fork; the child only redirects, changes folder and execs.
    std::vector<std::string> env_entries;
    // The map holds one value per name, so the program's own settings, inserted after the
    // inherited ones, replace them. With PATH=/bin inherited and PATH=/opt configured, the child
    // gets only PATH=/opt.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const auto equals = item.find('=');
        // Entries without a name or without '=' cannot be split into key and value and are left
        // out.
        if (equals == std::string_view::npos || equals == 0) continue;
        env.insert_or_assign(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
    }
    for (const auto& [key, value] : program.env) env.insert_or_assign(key, value);
    // exec takes C strings, so a NUL inside a value would silently cut it short; one found
    // anywhere refuses the whole start.
    bool nul = text::has_nul(program.command);
    for (const auto& arg : program.args) nul = nul || text::has_nul(arg);
    env_entries.reserve(env.size());
    for (const auto& [key, value] : env) {
        nul = nul || text::has_nul(key) || text::has_nul(value);
        env_entries.push_back(key);
        env_entries.back().append("=").append(value);
    }
    if (program.cwd) nul = nul || text::has_nul(program.cwd->native());
    if (nul) return spawn_error(Error("nul byte found in provided data"));

    std::vector<char*> argv;
    // The pointers borrow from `program`, which must stay unchanged until the fork. The const_cast
    // only meets execvp's signature.
    argv.push_back(const_cast<char*>(program.command.c_str()));
    for (const auto& arg : program.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    // Pointers are taken only once `env_entries` is complete; adding an entry later could move the
    // strings and leave them dangling.
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child reads end of file from its standard input instead of sharing the launcher's.
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return spawn_error(Error::system(errno));

    LogFds log_fds;
    // Logging to a file is optional: on failure `log_fds` keeps its -1 values and the start goes
    // on.
    if (logging.child_log_dir) {
        auto opened = open_child_log(name, fs::path(*logging.child_log_dir));
        if (opened) log_fds = std::move(opened).value();
        else
            log(Level::Warn, logging::kProcess, "could not open child log file for {}; inheriting std streams: {}",
                name, opened.error().outer());
    }

    // Both ends are close-on-exec, so a successful exec closes the child's write end and the
    // parent reads 0 bytes. A failing child writes its errno first, and the parent reads that
    // number instead.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(Error::system(errno));
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    rlimit files{};
    // The limit is capped at 1048576, which bounds the fallback loop in run_child() when the soft
    // limit is huge or unlimited.
    const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                             : 1 << 20;

    const pid_t pid = ::fork();
    if (pid < 0) return spawn_error(Error::system(errno));
    if (pid == 0)
        run_child(report_write.get(), null_in.get(), log_fds.out.get(), log_fds.err.get(),
                  program.cwd ? program.cwd->c_str() : nullptr, argv.data(), envp.data(), fd_limit);

    // The parent's copies of the child's descriptors close here, at every start (restarts are unbounded).
    report_write.reset();
    null_in.reset();
    log_fds.out.reset();
    log_fds.err.reset();

    // The read blocks until the child has called exec or failed. The parent must have closed its
    // own write end by now, or end of file would not arrive.
    int child_errno = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The failed child is about to exit with 127; waiting for it here leaves no zombie behind.
        Child failed(pid);
        (void)failed.wait();
        return spawn_error(Error::system(child_errno));
    }

    log(Level::Info, logging::kProcess, "spawned {} pid={} cmd={} args={}", name, static_cast<std::uint32_t>(pid),
        program.command, args_display(program.args));
    return Child(pid);
}

// ---- stopping -------------------------------------------------------------------------------------------------
void terminate(std::string_view name, Child& child) {
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Polling first keeps signals away from a child that has already ended, whose pid this very
    // call reaps.
    auto polled = child.try_wait();
    if (!polled) {
        log(Level::Warn, logging::kProcess, "failed to poll {} pid={}: {}", name, pid, polled.error().outer());
        return;
    }
    if (polled.value()) {
        log(Level::Info, logging::kProcess, "{} already exited with status={}", name,
            exit_status_display(*polled.value()));
        return;
    }
    ::killpg(child.pid(), SIGTERM);
    // The steady clock keeps the grace period unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child.try_wait();
        if (!status) {
            log(Level::Warn, logging::kProcess, "failed to poll {} pid={} during SIGTERM grace: {}", name, pid,
                status.error().outer());
            // Leaving the loop this way skips the rest of the grace and goes straight to SIGKILL.
            break;
        }
        // The child is reaped at this point and its status kept in `child`, so no further signal
        // is sent.
        if (status.value()) return;
        std::this_thread::sleep_for(kGracePoll);  // resumed after a signal
    }
    log(Level::Warn, logging::kProcess, "{} pid={} did not exit after SIGTERM; sending SIGKILL to process group", name,
        pid);
    ::killpg(child.pid(), SIGKILL);
    // SIGKILL cannot be caught or ignored, so this blocking wait is for the kernel to finish
    // ending the child.
    if (auto waited = child.wait(); !waited)
        log(Level::Warn, logging::kProcess, "failed to wait for {} pid={}: {}", name, pid, waited.error().outer());
}

std::string exit_status_string(int status) {
    if (WIFEXITED(status)) return fmt::format("code={}", WEXITSTATUS(status));
    return "terminated by signal";
}

// Takes the raw wait status, not an exit code: 256 gives "exit status: 1", 9 gives "signal: 9
// (SIGKILL)", and 139, which is signal 11 plus the core flag 128, gives "signal: 11 (SIGSEGV)
// (core dumped)".
std::string exit_status_display(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) out += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
}

// ---- ChildGuard -----------------------------------------------------------------------------------------------
void ChildGuard::replace(Child child) {
    // The old child is stopped before the new one is stored, so this call can block for the grace
    // period. The new child is already running meanwhile.
    terminate();
    child_ = child;
}

Result<std::optional<int>> ChildGuard::try_wait() {
    // An empty guard gives the same answer as a running child; holds() tells the two apart.
    if (!child_) return std::optional<int>{};
    auto status = child_->try_wait();
    if (!status) return std::move(status).error().context(fmt::format("failed to poll {} process", name_));
    return status;
}

void ChildGuard::terminate() {
    if (!child_) return;
    // The guard is emptied before the stop begins, so a repeated call, including the one from the
    // destructor, finds nothing to do.
    Child child = *child_;
    child_.reset();
    process::terminate(name_, child);
}

}  // namespace QuillonDesk::process
