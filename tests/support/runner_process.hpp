// The runner as a process of its own, started with arguments and extra environment in a folder
// whose stdout.txt and stderr.txt take its output; killed at once when it is dropped still running.
#pragma once
#include "apps/build_tree.hpp"
#include "tests/support/files.hpp"

#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// The runner the build made beside these tests.
inline const std::string kRunner = (runner::executable_dir() / "dovaraze_runner").string();

// How the runner is started.
enum class Modes {
    // As the tests run.
    as_started,
    // Held to file modes as a process that is not root is (ModesHold for a process): root's
    // override of them is left out of everything it may ever hold. Nothing changes for tests that
    // do not run as root.
    held,
};

// The runner started with these arguments and extra environment, its output to files.
class RunnerProcess {
public:
    RunnerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& folder, Modes modes = Modes::as_started)
        : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
        std::vector<std::string> argv_text = {kRunner};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("DISCORD_TOKEN=", 0) == 0 || entry.rfind("VK_DOVARAZE_DIR=", 0) == 0 ||
                entry.rfind("REDIS_URL=", 0) == 0)
                continue;
            env_text.push_back(entry);
        }
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (modes == Modes::held && ::geteuid() == 0) {
            spawn_held(argv, envp, folder);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&pid_, kRunner.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunnerProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether it has exited (its status then kept).
    bool exited() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    int exit_code() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
    void terminate() { ::kill(pid_, SIGTERM); }
    // Ends it at once, as a crash or an operator's SIGKILL would, and waits for it to be gone.
    void kill() {
        if (exited()) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
    std::string out() const { return testing_support::read_file(out_); }
    std::string err() const { return testing_support::read_file(err_); }

private:
    // Started by a fork that leaves root's override of file modes out of the bounding set before it
    // runs the runner: what an exec gives root is taken from that set. The child calls only what a
    // fork of a threaded process may.
    void spawn_held(std::vector<char*>& argv, std::vector<char*>& envp, const std::filesystem::path& folder) {
        const std::string dir = folder.string();
        const pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid > 0) {
            pid_ = pid;
            return;
        }
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0 ||
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
            ::_exit(127);
        ::execve(kRunner.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testing_support
