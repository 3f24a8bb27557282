// The built program as its users run it: the command line's exits, a
// certificate made and served, a new certificate taken on SIGHUP without
// dropping connections, and SIGTERM telling every client goodbye before it
// ends with 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "pairing/matchmaker.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "server_fixture.hpp"

// Runs the built server as a child process and judges it from outside, by its exit code, its
// printed text and real client connections. Program spawns the child and gives each output pipe a
// reader thread, which appends to a string under one shared mutex; the test thread polls wait()
// for the exit code and blocks in wait_for_err() for log lines. The long test paces itself by
// those lines, so a signal goes out once the state before it has been seen. A test must get an
// exit code from wait() before a Program goes out of scope, or the destructor reports a failure
// and kills the child.
extern char** environ;

namespace qv::signal_server::test {
namespace {

using signal::Role;

// The program with its standard output and error read as they come.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), QV_SIGNAL_SERVER_PROGRAM);
        int out[2];
        int err[2];
        // Close-on-exec keeps these four descriptors out of the child, and out of children spawned
        // later; the copies on 1 and 2 lose the flag. A stray write end held elsewhere would keep
        // a reader from seeing the end of its stream.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, which must stay unchanged until
        // posix_spawn returns.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("spawn");
        }
        // The parent drops its write ends straight after the spawn: read() reports the end only
        // when no write end is left open, and the joins in the destructor wait for that.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // One thread per pipe, so a child that fills one of them is never stuck while the test
        // waits on the other.
        out_reader_ = std::thread([this, fd = out[0]] { read_into(fd, out_); });
        err_reader_ = std::thread([this, fd = err[0]] { read_into(fd, err_); });
    }
    // Killing and reaping come before the joins, because the readers end only when the child's
    // write ends close.
    ~Program() {
        if (!exit_code_) {
            ADD_FAILURE() << "the program was still running at the end of the test\n" << err();
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        out_reader_.join();
        err_reader_.join();
    }

    // Call this only while wait() has returned no code: once the child is reaped, its pid may
    // belong to another process.
    void signal(int number) { ::kill(pid_, number); }

    // The exit code, or nothing when it has not ended within `limit` (or a
    // signal ended it, which is reported as a failure).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // Polls without blocking every 10 ms and looks at the child before the clock, so even a
        // zero limit checks once. A stored code is returned again by later calls, since a child
        // can be reaped only once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                if (WIFSIGNALED(status)) {
                    ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << "\n" << err();
                    // The caller gets -1 here, which no normal exit can give (those are 0 to 255),
                    // and the destructor knows that the child is gone.
                    exit_code_ = -1;
                } else {
                    exit_code_ = WEXITSTATUS(status);
                }
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return exit_code_;
    }

    // Waits until standard error matches `pattern`; the first match's groups.
    std::optional<std::smatch> wait_for_err(const std::string& pattern, std::chrono::milliseconds limit) {
        const std::regex wanted(pattern);
        std::unique_lock lock(mutex_);
        std::smatch match;
        std::string text;
        // The search covers everything printed so far, so a line that came before the call matches
        // at once, and so does an older copy of a repeated line.
        const bool found = changed_.wait_for(lock, limit, [&] {
            text = err_;
            return std::regex_search(text, match, wanted);
        });
        if (!found) return std::nullopt;
        held_ = std::move(text);
        // A smatch keeps iterators into the string it searched, and `text` dies with this call.
        // Searching again in held_ makes the result outlive it, but only until the next successful
        // call replaces held_.
        std::regex_search(held_, match, wanted);
        return match;
    }

    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

private:
    void read_into(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // End of stream and a read error both end the thread. The mutex is taken after read()
            // returns, so a silent child never blocks out() or err().
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            into.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = 0;
    // Empty until wait() has reaped the child; only the test thread touches it, so it needs no
    // lock.
    std::optional<int> exit_code_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::string held_;
    std::thread out_reader_;
    std::thread err_reader_;
};

std::string last_line(const std::string& text) {
    // Trailing line feeds are skipped first: for "a\nb\n" the end is index 2, the line feed before
    // it is at 1, and the result is "b". Text of line feeds alone gives an empty string.
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(Program, CommandLineExits) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out_has;
        std::string err_has;
    };
    const Row rows[] = {
        {{"--help"}, 0, "--new-cert <文件夹>", ""},
        {{"--version"}, 0, "qv-signal-server 6.0.7", ""},
        {{"--listen"}, 1, "", "--listen 后面要跟 <地址:端口>"},
        {{"--bogus"}, 1, "", "不认识的参数「--bogus」"},
        {{"--cert", "/nonexistent/server.pem", "--key", "/nonexistent/server.key"}, 1, "", "启动失败：读不进证书"},
    };
    for (const Row& row : rows) {
        Program program(row.args);
        EXPECT_EQ(program.wait(10s), row.code) << row.args[0];
        EXPECT_NE(program.out().find(row.out_has), std::string::npos) << program.out();
        EXPECT_NE(program.err().find(row.err_has), std::string::npos) << program.err();
    }
}

// Makes a certificate in `folder` and returns its pin, the last line printed.
std::string new_certificate(const fs::path& folder, bool force) {
    std::vector<std::string> args = {"--new-cert", path_text(folder)};
    // Without --force the program refuses a folder that already has a key, as the serving test
    // checks.
    if (force) args.push_back("--force");
    Program making(args);
    EXPECT_EQ(making.wait(20s), 0) << making.err();
    return last_line(making.out());
}

TEST(Program, ServesItsCertificateTakesANewOneOnHangUpAndSaysGoodbyeOnTerm) {
    testing::TempFolder folder;
    const std::string first_pin = new_certificate(folder.path, false);
    ASSERT_EQ(first_pin.size(), 64u);
    {
        Program refused({"--new-cert", path_text(folder.path)});
        EXPECT_EQ(refused.wait(10s), 1) << "an existing key was overwritten";
    }
    Program server({"--cert", path_text(folder.path / "server.pem"), "--key", path_text(folder.path / "server.key"),
                    "--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"});
    // Port 0 lets the system choose a free port, and the group captures it from the start line.
    // The space after the digits matters: output may arrive in pieces, and without it a half-read
    // port could match.
    const auto started = server.wait_for_err(R"(已启动 listen=127\.0\.0\.1:(\d+) )", 20s);
    ASSERT_TRUE(started) << "no start line\n" << server.err();
    const std::string address = "127.0.0.1:" + (*started)[1].str();
    const std::string code = proto::new_connection_code();

    asio::io_context io;
    auto connect = [&](std::string pin, Role role) {
        auto connecting =
            asio::co_spawn(io, signal::connect_signal(address, code, role, {std::move(pin)}), asio::use_future);
        testing::run_until_ready(io, "connect_signal", 20s, connecting);
        // A context that has stopped would return at once from its next run, so it is restarted
        // after each task.
        io.restart();
        return connecting.get();
    };
    auto next = [&](signal::SignalClient& client) {
        auto reading = asio::co_spawn(io, next_but_pings(client.reader(), 5000ms), asio::use_future);
        testing::run_until_ready(io, "read", 20s, reading);
        io.restart();
        return reading.get();
    };

    // The host registers under the first certificate.
    auto host = connect(first_pin, Role::host);
    ASSERT_TRUE(host) << signal::display_signal_error(host.error());
    ASSERT_TRUE(server.wait_for_err("被控端上线", 10s)) << server.err();

    // A new certificate, taken on SIGHUP: a client pinned to it connects,
    // and pairs with the host still connected under the old one.
    const std::string second_pin = new_certificate(folder.path, true);
    ASSERT_NE(second_pin, first_pin);
    server.signal(SIGHUP);
    // Waiting for the new pin in the log makes sure the swap is done before the next two
    // connections test it.
    ASSERT_TRUE(server.wait_for_err("SIGHUP：新连接改用新证书 pin=" + second_pin, 10s)) << server.err();
    auto old_pin = connect(first_pin, Role::viewer);
    EXPECT_FALSE(old_pin) << "the old certificate still served new connections";
    auto viewer = connect(second_pin, Role::viewer);
    ASSERT_TRUE(viewer) << signal::display_signal_error(viewer.error());
    // Reading both messages on each side also clears the way for the goodbye, which is the next
    // one expected.
    for (auto* side : {&*host, &*viewer}) {
        EXPECT_EQ(next(*side).what, "session") << server.err();
        EXPECT_EQ(next(*side).what, "relay") << server.err();
    }

    // A bad certificate on SIGHUP is refused; the one in use stays.
    write_file_replacing(folder.path / "server.pem", "not a certificate");
    server.signal(SIGHUP);
    EXPECT_TRUE(server.wait_for_err("SIGHUP：新证书读不进，继续用原来的证书", 10s)) << server.err();

    // SIGTERM: both told, then the program ends with 0.
    server.signal(SIGTERM);
    EXPECT_EQ(bye_reason(next(*host)), bye::shutting_down);
    EXPECT_EQ(bye_reason(next(*viewer)), bye::shutting_down);
    // Assigning an error destroys the client held there, so the test lets go of both connections
    // before it waits for the exit.
    host = std::unexpected(signal::SignalError::tls("closed"));
    viewer = std::unexpected(signal::SignalError::tls("closed"));
    EXPECT_EQ(server.wait(10s), 0) << server.err();
    EXPECT_NE(server.err().find("已退出"), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find(code), std::string::npos) << "a whole code in the log";
}

}  // namespace
}  // namespace qv::signal_server::test
