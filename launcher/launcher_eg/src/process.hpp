#pragma once
// The launcher's children: each started as the leader of a new process group, stopped by SIGTERM to the
// group, a grace of 3 s, then SIGKILL to the group.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace QuillonDesk::process {

// A started child. Once reaped it keeps its wait status and is never polled or signalled again, so a
// reused pid cannot be hit.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    // The raw wait status once the child has ended; nothing while it runs.
    Result<std::optional<int>> try_wait();
    // Blocks until the child has ended.
    Result<int> wait();

private:
    pid_t pid_;
    std::optional<int> status_;
};

Result<Child> spawn(std::string_view name, const config::ResolvedProgram& program,
                    const config::LoggingConfig& logging);

// Stops the child when it still runs, and reaps it; never fails, problems are logged.
void terminate(std::string_view name, Child& child);

// "code=N", or "terminated by signal".
std::string exit_status_string(int status);
// The platform form: "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string exit_status_display(int status);

// A named holder of at most one child; it stops the child when replaced, asked to or destroyed.
class ChildGuard {
public:
    explicit ChildGuard(std::string_view name) : name_(name) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() { terminate(); }

    void replace(Child child);
    Result<std::optional<int>> try_wait();
    void terminate();
    bool holds() const { return child_.has_value(); }

private:
    std::string_view name_;  // static text: "backend" or "frontend"
    std::optional<Child> child_;
};

}  // namespace QuillonDesk::process
