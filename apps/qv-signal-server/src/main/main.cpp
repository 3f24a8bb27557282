// qv-signal-server: the signalling server, relay and STUN responder that
// hosts and viewers meet through by connection code.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/server_log.hpp"
#include "cert/new_certificate.hpp"
#include "main/options.hpp"
#include "main/run_server.hpp"
#include "qv/core/files.hpp"

namespace {

using namespace qv::signal_server;

// The flush sends the line out at once even when the stream is a pipe or a file, where stdout
// would otherwise hold it back.
void print_line(std::FILE* to, const std::string& text) {
    std::fputs((text + "\n").c_str(), to);
    std::fflush(to);
}

int new_certificate(const NewCertificate& command) {
    auto made = make_certificate(command.folder, command.force);
    if (!made) {
        print_line(stderr, made.error().display());
        return 1;
    }
    // Whole seconds are enough, as only the date is printed.
    const auto expires = std::chrono::floor<std::chrono::seconds>(made->expires);
    print_line(stdout,
               fmt::format("证书：{}（ECDSA P-256，自签名，名称 quillvane-signal，有效期 {} 天，到 {:%Y-%m-%d}）",
                           qv::path_text(made->certificate), certificate_validity_days, expires));
    print_line(stdout, fmt::format("私钥：{}（只有本用户可读）", qv::path_text(made->key)));
    print_line(stdout, "证书指纹（构建时 QV_SIGNAL_PINS 填这个值）：");
    // The pin stands alone on the last line of stdout, as help_text promises, so a script can pick
    // it up without parsing. Print nothing after it.
    print_line(stdout, made->pin);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // args[0] is the program's name; check_known starts at index 1 for that reason.
    const std::vector<std::string> args(argv, argv + argc);
    auto command = read_command(args);
    if (!command) {
        print_line(stderr, command.error().display());
        return 1;
    }
    if (std::holds_alternative<ShowHelp>(*command)) {
        print_line(stdout, help_text());
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(*command)) {
        print_line(stdout, version_line());
        return 0;
    }
    if (const auto* make = std::get_if<NewCertificate>(&*command)) return new_certificate(*make);
    const ServerLog log(stderr_log());
    // The other three alternatives have returned by now, so std::get cannot throw. The log
    // outlives the call, which SignalWatch needs, as it keeps a reference.
    return run_server(std::get<Serve>(*command), log);
}
