// Host-to-viewer file throughput over loopback QUIC, in one process: 1 GiB
// of files in a temporary folder sent by the host's file senders ("QVFL",
// one file after another, and one "QVCP" batch) to the receiving code on the
// other end, which writes them to disk. The raw bulk-stream figure of the
// same connection pair is measured in the same run for comparison (the QUIC
// bench's transfer: 256 KiB writes, nothing on disk). Target: files at 80 %
// of the raw figure or more, as the median of a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

#include "bulk_transfer.hpp"
#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "transfer/clip_file_sender.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/file_sender.hpp"

using namespace qv;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Measures three transfers per round over one loopback connection: a raw bulk stream, the files on
// a stream each, and the files as one batch. main writes the source files, connects the two
// endpoints and starts each transfer as a coroutine on the io threads, blocking on its future so
// that the transfers never overlap. In the two file transfers the host's sender and receive() run
// side by side, and the clock stops when both have finished. Each file figure becomes a percentage
// of its own round's raw figure, and the received folder is emptied before the next transfer.
constexpr std::size_t total_bytes = std::size_t{1} << 30;
constexpr std::size_t file_count = 4;  // 256 MiB each: under the 500 MB limit of one file
constexpr std::size_t file_bytes = total_bytes / file_count;
constexpr int rounds = 3;

// Takes a copy because it sorts. The list must not be empty; three values give index 3 / 2 = 1,
// the middle one, and an even count gives the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Binds to port 0, so the system picks a free port and the client later asks the server endpoint
// for its address. A failure ends the program, as there is nothing to measure without both ends.
net::QuicEndpoint loopback_endpoint(asio::io_context& io, bool is_server) {
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto endpoint = net::make_endpoint(std::move(socket), is_server);
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().display().c_str());
        std::exit(1);
    }
    return std::move(*endpoint);
}

asio::awaitable<std::pair<net::Connection, net::Connection>> connect_pair(net::QuicEndpoint& server,
                                                                          net::QuicEndpoint& client) {
    auto accepting = server.endpoint.accept();
    auto connecting = client.endpoint.connect(server.endpoint.local_endpoint(), std::string(net::quic_server_name),
                                              Clock::now() + 10s);
    // Accepting and connecting must run together, since neither can finish without the other. A
    // failed handshake comes back as an empty result and not as an exception, so both results are
    // checked below.
    auto both = std::move(accepting) && std::move(connecting);
    auto [accepted, connected] = co_await std::move(both);
    if (!accepted || !connected) {
        std::fprintf(stderr, "handshake failed\n");
        std::exit(1);
    }
    co_return std::pair{*accepted, *connected};
}

host::FileDesk folder_desk(fs::path folder) {
    host::FileDesk desk;
    desk.notify = [](std::string_view, std::string_view) {};
    desk.set_clipboard_files = [](const std::vector<std::string>&) { return true; };
    // The folder is captured by value, because the desk is handed on as a temporary and must not
    // refer to the caller's variable.
    desk.receive_folder = [folder] { return folder; };
    return desk;
}

host::HostOutput quiet() {
    auto nothing = [](std::string_view) {};
    return host::HostOutput{nothing, nothing};
}

// The receiving end: `streams` streams, each tag read and handed on.
asio::awaitable<std::size_t> receive(net::Connection viewer, fs::path folder, std::size_t streams) {
    std::size_t saved = 0;
    for (std::size_t i = 0; i < streams; ++i) {
        auto stream = co_await viewer.accept_bidi();
        if (!stream) break;
        std::array<std::uint8_t, 4> tag{};
        std::size_t have = 0;
        // A read may deliver fewer bytes than asked for, so the tag is gathered in steps: after 1
        // byte, the next read fills the remaining 3.
        while (have < 4) {
            auto n = co_await stream->read_some(std::span(tag).subspan(have));
            if (!n || *n == 0) break;
            have += *n;
        }
        // The last letter is enough to tell the two tags apart: "QVCP" ends in P and "QVFL" in L.
        // The tag is already consumed here, so the receivers start right behind it.
        const bool batch = tag[3] == 'P';
        auto receiving = batch ? host::receive_clip_batch(*stream, folder_desk(folder), quiet())
                               : host::receive_file_stream(*stream, folder_desk(folder), quiet());
        const bool ok = co_await std::move(receiving);
        saved += ok ? 1 : 0;
    }
    co_return saved;
}

void clear(const fs::path& folder) {
    // The error_code overload does not throw, so a folder that is absent or cannot be removed does
    // not end the bench.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

int main() {
    // Line buffering makes each round's result appear when it is ready, even when the output goes
    // to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto identity = net::generate_identity();
    if (!identity) return 1;
    net::install_server_identity(*identity);

    // The process id keeps the folders of two benches running at once apart. Only the sources
    // folder is created here; the received one is left to the receiving code, again after every
    // clear().
    const fs::path root = fs::temp_directory_path() / ("qv-file-bench-" + std::to_string(::getpid()));
    const fs::path sources = root / "sources";
    const fs::path received = root / "received";
    fs::create_directories(sources);
    std::vector<std::string> paths;
    {
        std::vector<char> block(1 << 20);
        // Multiplying by 131 steps through all 256 byte values, and i / 4099 shifts the pattern by
        // one every 4099 bytes: index 1 gives 131, index 2 gives 262, stored as 6.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4099);
        for (std::size_t f = 0; f < file_count; ++f) {
            const fs::path path = sources / ("part-" + std::to_string(f) + ".bin");
            std::ofstream out(path, std::ios::binary);
            // file_bytes is a whole number of blocks, 268435456 / 1048576 = 256, so the file gets
            // exactly that size; any other block size must divide it too, or the last write
            // overshoots.
            for (std::size_t written = 0; written < file_bytes; written += block.size())
                out.write(block.data(), block.size());
            paths.push_back(path.string());
        }
    }

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    // The main thread only waits on futures, so these threads do all the network and coroutine
    // work.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto server = loopback_endpoint(io, true);
    auto client = loopback_endpoint(io, false);
    auto [host, viewer] = asio::co_spawn(io, connect_pair(server, client), asio::use_future).get();

    // Rounds of raw, "QVFL" and "QVCP" one after another: the machine's load
    // drifts, so each round compares with its own raw figure and the medians
    // are the result.
    std::vector<double> single_shares;
    std::vector<double> batch_shares;
    for (int round = 1; round <= rounds; ++round) {
        const double raw = asio::co_spawn(io, net::bench::bulk_mbps(host, viewer, total_bytes), asio::use_future).get();
        std::printf("round %d: raw bulk stream, 1024 MiB host to viewer: %.1f MB/s\n", round, raw);

        // "QVFL": the four files one after another, each waiting for its receipt.
        {
            // The coroutine reads its captures through this closure, so the closure needs a name
            // and must live until get() has returned. The same holds for the inner one, which
            // lives in the outer coroutine's frame.
            auto run = [&]() -> asio::awaitable<double> {
                auto sending = [&]() -> asio::awaitable<void> {
                    const host::Notify silent = [](std::string_view, std::string_view) {};
                    const host::HostOutput output = quiet();
                    for (const auto& path : paths) {
                        auto sending_one = host::send_one_file(host, path, silent, output);
                        auto sent = co_await std::move(sending_one);
                        if (!sent) std::fprintf(stderr, "send failed: %s\n", sent.error().display().c_str());
                    }
                };
                // The clock starts before the two awaitables are made, and neither does any work
                // until they are awaited together.
                const auto start = Clock::now();
                auto sending_all = sending();
                auto receiving = receive(viewer, received, paths.size());
                // The sender yields nothing, so the combined result is just the receiver's count
                // of saved files.
                auto both = std::move(sending_all) && std::move(receiving);
                const std::size_t saved = co_await std::move(both);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                if (saved != paths.size()) std::fprintf(stderr, "only %zu of %zu files saved\n", saved, paths.size());
                // Megabytes here are decimal: 1073741824 bytes in 2 seconds come out as 536.9
                // MB/s.
                co_return static_cast<double>(total_bytes) / seconds / 1e6;
            };
            const double files = asio::co_spawn(io, run(), asio::use_future).get();
            std::printf("round %d: files on QVFL streams (4 x 256 MiB, written to disk): %.1f MB/s = %.0f %% of raw\n",
                        round, files, 100.0 * files / raw);
            single_shares.push_back(100.0 * files / raw);
            // Emptying the folder lets the next transfer write the same names afresh and keeps at
            // most one received set of 1 GiB on disk.
            clear(received);
        }
        // "QVCP": one batch of the four files.
        {
            auto run = [&]() -> asio::awaitable<double> {
                std::vector<session::ClipFile> batch;
                // The size is stated as file_bytes, which matches what was written above; the name
                // is the file name without its folder.
                for (const auto& path : paths) batch.push_back({path, fs::path(path).filename().string(), file_bytes});
                const auto start = Clock::now();
                auto sending = host::send_clip_batch(host, batch, host::ClipFileMode::Auto,
                                                     [](std::string_view, std::string_view) {}, quiet(), {});
                // The whole batch travels on one stream, so one is expected and saved counts to 1,
                // not to the number of files.
                auto receiving = receive(viewer, received, 1);
                auto both = std::move(sending) && std::move(receiving);
                const std::size_t saved = co_await std::move(both);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                if (saved != 1) std::fprintf(stderr, "the batch was not saved\n");
                co_return static_cast<double>(total_bytes) / seconds / 1e6;
            };
            const double batch = asio::co_spawn(io, run(), asio::use_future).get();
            std::printf("round %d: one QVCP batch (4 x 256 MiB, written to disk): %.1f MB/s = %.0f %% of raw\n", round,
                        batch, 100.0 * batch / raw);
            batch_shares.push_back(100.0 * batch / raw);
            clear(received);
        }
    }
    std::printf("median of %d rounds: QVFL %.0f %% of raw, QVCP %.0f %% of raw\n", rounds, median(single_shares),
                median(batch_shares));
    clear(root);

    viewer.close(0, "bye");
    server.endpoint.close(0, "bye");
    // The io threads keep running for a moment so that the close messages can be sent before
    // io.stop() abandons whatever is still queued.
    std::this_thread::sleep_for(100ms);
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return 0;
}
