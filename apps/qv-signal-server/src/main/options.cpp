/*
 * Turns the command line into one Command, or into an error that says what is wrong. read_command
 * first has the arguments checked as a whole, then answers help and version, and only then looks
 * at which options may go together. Endpoint texts go through read_endpoint; an endpoint that is
 * not given keeps the default set in Serve.
 */
#include "main/options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal_server {

namespace {

using cli::shown_value;
using cli::ValueKind;

// An option added here is known to check_known and, through option_table, to the shared reader. It
// still needs its handling in read_command and its line in help_text.
constexpr cli::ValueOption value_options[] = {
    {"--new-cert", "<证书文件夹>", ValueKind::path},     {"--cert", "<证书文件 server.pem>", ValueKind::path},
    {"--key", "<私钥文件 server.key>", ValueKind::path}, {"--listen", "<地址:端口>", ValueKind::server},
    {"--stun", "<地址:端口>", ValueKind::server},
};

constexpr std::string_view flag_options[] = {"--force", "--help", "-h", "--version", "-V"};

// Built on the first call and kept until the program ends, so the reference stays good.
const cli::OptionTable& option_table() {
    static const cli::OptionTable table{value_options, flag_options};
    return table;
}

// Every argument is an option of the table (or its value), each given once.
Result<void> check_known(cli::ArgSpan args) {
    std::vector<std::string_view> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& argument = args[i];
        const bool takes_value = std::ranges::any_of(value_options, [&](const auto& o) { return o.name == argument; });
        const bool is_flag = std::ranges::find(flag_options, argument) != std::end(flag_options);
        if (!takes_value && !is_flag) {
            return fail(
                fmt::format("不认识的参数「{}」（qv-signal-server --help 列出全部选项）", shown_value(argument)));
        }
        // Compared by spelling: `--help --help` is refused, while `--help -h` passes.
        if (std::ranges::find(seen, argument) != seen.end()) {
            return fail(fmt::format("{} 给了不止一次", argument));
        }
        seen.push_back(argument);
        // Steps over the value, which would otherwise be refused as an unknown option. For `--cert
        // a --key b` the loop looks at indexes 1 and 3 only.
        if (takes_value) ++i;
    }
    return {};
}

}  // namespace

Result<asio::ip::tcp::endpoint> read_endpoint(std::string_view option, std::string_view text) {
    const auto refuse = [&] {
        return fail(fmt::format("{} 的值「{}」不是「地址:端口」：请给如 0.0.0.0:{} 或 [::]:{} 的形式", option,
                                shown_value(text), default_signal_port, default_signal_port));
    };
    // The last colon splits off the port, because an IPv6 address has colons of its own:
    // `[::]:47900` gives `[::]` and `47900`.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    std::string_view address = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        if (address.find(':') == std::string_view::npos) return refuse();
    } else if (address.find(':') != std::string_view::npos) {
        return refuse();  // an IPv6 address needs its brackets
    }
    asio::error_code ec;
    // The error_code form reports a bad address in ec and does not throw. The empty address of
    // `:80` ends here too.
    const auto ip = asio::ip::make_address(std::string(address), ec);
    // The bound of 65535 lets the cast to 16 bits below lose nothing.
    const auto port = cli::read_unsigned(port_text, 65535);
    if (ec || !port) return refuse();
    return asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(*port));
}

Result<Command> read_command(cli::ArgSpan args) {
    if (auto values = cli::check_option_values(args, option_table()); !values) return std::unexpected(values.error());
    if (auto known = check_known(args); !known) return std::unexpected(known.error());
    // Help and version come after the checks above but before the rules on combinations: `--help
    // --cert a` shows the help though --key is missing, while `--help` beside an unknown option is
    // refused.
    if (cli::flag_present(args, "--help") || cli::flag_present(args, "-h")) return ShowHelp{};
    if (cli::flag_present(args, "--version") || cli::flag_present(args, "-V")) return ShowVersion{};
    const auto folder = cli::arg_value(args, "--new-cert");
    const auto cert = cli::arg_value(args, "--cert");
    const auto key = cli::arg_value(args, "--key");
    const auto listen = cli::arg_value(args, "--listen");
    const auto stun = cli::arg_value(args, "--stun");
    if (folder) {
        if (cert || key || listen || stun) {
            return fail("--new-cert 只做证书，不能和 --cert、--key、--listen、--stun 一起用");
        }
        return NewCertificate{path_from_utf8(*folder), cli::flag_present(args, "--force")};
    }
    // Reached only without --new-cert, so a --force here has nothing to act on.
    if (cli::flag_present(args, "--force")) return fail("--force 只和 --new-cert 一起用（覆盖已有的私钥）");
    if (!cert || !key) {
        return fail(
            "要运行服务器，需同时给 --cert <证书文件> 和 --key <私钥文件>"
            "（没有证书时先用 --new-cert <文件夹> 生成）");
    }
    // Only the paths are given; listen and stun start from their member defaults and are replaced
    // below when the option is there.
    Serve serve{path_from_utf8(*cert), path_from_utf8(*key)};
    if (listen) {
        auto endpoint = read_endpoint("--listen", *listen);
        if (!endpoint) return std::unexpected(endpoint.error());
        serve.listen = *endpoint;
    }
    if (stun) {
        auto endpoint = read_endpoint("--stun", *stun);
        if (!endpoint) return std::unexpected(endpoint.error());
        // read_endpoint yields a TCP endpoint for both options; only its address and port carry
        // over to UDP.
        serve.stun = asio::ip::udp::endpoint(endpoint->address(), endpoint->port());
    }
    return serve;
}

std::string help_text() {
    return fmt::format(
        "用法：\n"
        "  qv-signal-server --new-cert <文件夹> [--force]\n"
        "      在文件夹里生成 server.pem 和 server.key（ECDSA P-256 自签名证书），最后一行打印证书指纹\n"
        "      （构建时 QV_SIGNAL_PINS 要填的值）；已有 server.key 时拒绝覆盖，除非给 --force\n"
        "  qv-signal-server --cert <server.pem> --key <server.key> [--listen <地址:端口>] [--stun <地址:端口>]\n"
        "      运行信令服务器：TCP 端口（默认 0.0.0.0:{}）上是 TLS 信令和中继，UDP 端口（默认 0.0.0.0:{}）上是 STUN\n"
        "      SIGTERM/SIGINT：告知在线的客户端后退出（退出码 0）；SIGHUP：重新读入证书和私钥，已有连接不断\n"
        "  --help, -h       显示这份说明\n"
        "  --version, -V    显示版本\n"
        "\n"
        "日志写到标准错误，每个事件一行，带时间；连接码和中继凭证只记摘要。\n"
        "退出码：0 正常结束；1 出错（含选项不合法、拒绝覆盖私钥）。",
        default_signal_port, default_stun_port);
}

std::string version_line() {
    return fmt::format("qv-signal-server {} (信令协议 v{})", signal::app_version, signal::signal_protocol_version);
}

}  // namespace qv::signal_server
