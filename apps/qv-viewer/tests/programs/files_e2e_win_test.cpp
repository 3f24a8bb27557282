// Files between both programs under Wine: a file named with the viewer's
// --send-file or dropped onto its picture window lands in the host's receive
// folder, and files copied on the host reach the viewer's clipboard once both
// users agreed (the host's request toast, then the viewer's banner). Each
// program gets a profile folder of its own, so the receive folders
// (Downloads\Quillvane under it) are apart, as on two machines.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/toast_model.hpp"
#include "qv/winui/toast_win.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
using qv::testing::ScopedEnv;
using qv::testing::two_programs::ViewerAndHost;
using qv::testing::two_programs::wait_until;
using qv::testing::two_programs::window_of;
namespace fs = std::filesystem;

std::string pattern(std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 251);
    return data;
}

// FNV-1a over the file's bytes, printed beside the comparison of the bytes.
std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

class FilesBetweenPrograms : public ViewerAndHost {
protected:
    fs::path host_profile = home.path / L"host-profile";
    fs::path viewer_profile = home.path / L"viewer-profile";
    fs::path host_received = host_profile / L"Downloads" / L"Quillvane";
    fs::path viewer_received = viewer_profile / L"Downloads" / L"Quillvane";
    fs::path source = home.path / L"源 文件";

    void SetUp() override {
        ViewerAndHost::SetUp();
        fs::create_directories(host_profile);
        fs::create_directories(viewer_profile);
        fs::create_directories(source);
    }

    fs::path write_source(const std::wstring& name, const std::string& data) {
        const fs::path path = source / name;
        EXPECT_TRUE(qv::write_file_replacing(path, data));
        return path;
    }

    // The host started with its own profile folder.
    std::unique_ptr<PipedProcess> host_with_profile(std::wstring_view more_arguments = {}) {
        ScopedEnv profile{"USERPROFILE", qv::path_text(host_profile)};
        return start_host(more_arguments);
    }
    std::unique_ptr<PipedProcess> viewer_with_profile(std::wstring_view more_arguments = {}) {
        ScopedEnv profile{"USERPROFILE", qv::path_text(viewer_profile)};
        return start_viewer(more_arguments);
    }

    // Both programs, each with its own profile, in one session: the host with
    // `password` set, the viewer proving it, until the viewer's picture window
    // is up and the host's clipboard channel is open (the session starts the
    // window's file sender in the same step).
    struct Session {
        std::unique_ptr<PipedProcess> host;
        std::unique_ptr<PipedProcess> viewer;
        HWND window = nullptr;
    };
    void start_session(std::wstring_view password, Session& session) {
        ASSERT_NO_FATAL_FAILURE(set_host_password(password));
        session.host = host_with_profile();
        ASSERT_TRUE(session.host);
        ScopedEnv password_env{"QV_PASSWORD", qv::wide_to_utf8(password)};
        ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
        session.viewer = viewer_with_profile();
        ASSERT_TRUE(session.viewer);
        session.window = picture_window(*session.viewer);
        ASSERT_NE(session.window, nullptr) << session.viewer->out() << session.viewer->err();
        ASSERT_TRUE(session.host->wait_for_out("剪贴板同步已建立", 60s))
            << session.host->out() << session.viewer->out();
    }
    // The viewer's user closes the picture window, then the host's user quits
    // the host once it has seen the session end: both end with 0.
    static void end_session(Session& session) {
        EXPECT_TRUE(close_picture_window(*session.viewer, session.window));
        EXPECT_TRUE(quit_host_from_tray(*session.host));
    }
};

void expect_same_file(const fs::path& sent, const fs::path& received) {
    const auto sent_bytes = qv::read_file(sent);
    const auto received_bytes = qv::read_file(received);
    ASSERT_TRUE(sent_bytes) << qv::path_text(sent);
    ASSERT_TRUE(received_bytes) << qv::path_text(received) << " is missing";
    std::printf("%s: %zu bytes, FNV-1a %016llx sent, %016llx received\n", qv::path_text(received.filename()).c_str(),
                received_bytes->size(), static_cast<unsigned long long>(fnv1a(*sent_bytes)),
                static_cast<unsigned long long>(fnv1a(*received_bytes)));
    EXPECT_EQ(fnv1a(*received_bytes), fnv1a(*sent_bytes));
    EXPECT_TRUE(*received_bytes == *sent_bytes) << qv::path_text(received);
}

// The names in `folder` (none when it is missing): once a transfer ended only
// the finished file is there, no ".part" beside it.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(folder, missing))
        names.push_back(qv::path_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FilesBetweenPrograms, AFileNamedWithSendFileArrivesInTheHostsReceiveFolder) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"f4s9k2"));
    const auto host = host_with_profile();
    ASSERT_TRUE(host);
    const fs::path sent = write_source(L"报告 2026.bin", pattern(3'000'000, 3));

    ScopedEnv password{"QV_PASSWORD", "f4s9k2"};
    const auto viewer = viewer_with_profile(L"--send-file " + quoted(sent) + L" --seconds 20");
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(host->wait_for_out("文件已保存：", 90s)) << host->out() << host->err() << viewer->out();
    EXPECT_EQ(viewer->wait(120s), 0u) << viewer->out() << viewer->err();

    EXPECT_NE(viewer->out().find("文件已送达「报告 2026.bin」：3000000 字节"), std::string::npos) << viewer->out();
    EXPECT_EQ(viewer->err().find("这个版本还没有"), std::string::npos) << viewer->err();
    expect_same_file(sent, host_received / L"报告 2026.bin");
    EXPECT_EQ(names_in(host_received), std::vector<std::string>{"报告 2026.bin"});
    EXPECT_TRUE(quit_host_from_tray(*host));
}

// Wine's own exports of kernel32 that map its drives to Unix paths and back.
std::string unix_path(const fs::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = to_unix != nullptr ? to_unix(path.c_str()) : nullptr;
    if (unix == nullptr) return {};
    std::string text(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    return text;
}
fs::path dos_path(const std::string& unix) {
    using ToDos = wchar_t*(CDECL*)(const char*);
    const auto to_dos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    wchar_t* dos = to_dos != nullptr ? to_dos(unix.c_str()) : nullptr;
    if (dos == nullptr) return {};
    fs::path path(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    return path;
}

// Drops `files` at the screen point `at` from a plain X client, as a Unix file
// manager would (xdnd_drop.py). Wine starts the Unix program but hands it no
// pipes: the paths go in through one file and its report comes back through
// another, whose last line is "xdnd: exit <code>". Gives that report.
std::string drop_from_x(const fs::path& folder, POINT at, const std::vector<fs::path>& files) {
    const fs::path paths = folder / L"xdnd.paths";
    const fs::path report = folder / L"xdnd.out";
    std::string lines;
    for (const auto& file : files) lines += unix_path(file) + "\n";
    EXPECT_TRUE(qv::write_file_replacing(paths, lines));
    fs::remove(report);
    const std::string arguments =
        fmt::format(R"(--out "{}" --paths-from "{}" {} {})", unix_path(report), unix_path(paths), at.x, at.y);
    // The launch only: its pipes stay empty.
    PipedProcess(dos_path(QV_XDND_DROP_SCRIPT), qv::utf8_to_wide(arguments));
    std::string out;
    wait_until(
        [&] {
            out = qv::read_file(report).value_or(std::string());
            return out.find("xdnd: exit ") != std::string::npos;
        },
        60s);
    return out;
}

TEST_F(FilesBetweenPrograms, AFileDroppedOntoThePictureWindowArrivesInTheHostsReceiveFolder) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(start_session(L"d7r0p5", session));
    const auto& [host, viewer, window] = session;

    // The middle of the picture, where the user lets go of the file; nothing
    // of either program lies over it.
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    POINT middle{client.right / 2, client.bottom / 2};
    ASSERT_TRUE(ClientToScreen(window, &middle));
    ASSERT_EQ(GetAncestor(WindowFromPoint(middle), GA_ROOT), window) << middle.x << "," << middle.y;

    const fs::path dropped = write_source(L"拖放 报告.bin", pattern(2'500'000, 11));
    const std::string report = drop_from_x(home.path, middle, {dropped});
    ASSERT_NE(report.find("xdnd: exit 0"), std::string::npos) << report;

    EXPECT_TRUE(viewer->wait_for_out("文件已送达「拖放 报告.bin」：2500000 字节", 90s))
        << viewer->out() << viewer->err() << host->out() << host->err();
    EXPECT_TRUE(host->wait_for_out("文件已保存：", 30s)) << host->out();
    expect_same_file(dropped, host_received / L"拖放 报告.bin");
    EXPECT_EQ(names_in(host_received), std::vector<std::string>{"拖放 报告.bin"});
    end_session(session);
}

// Clicks the accept button of the request toast of process `id`; false when
// that process shows no toast.
bool accept_request_toast(DWORD id) {
    const HWND toast = window_of(qv::winui::toast_window_class, id);
    if (toast == nullptr || IsWindowVisible(toast) == FALSE) return false;
    const auto layout = qv::winui::toast_layout(qv::winui::toast_scale(GetDpiForSystem()), true, false);
    const int x = (layout.accept.left + layout.accept.right) / 2;
    const int y = (layout.accept.top + layout.accept.bottom) / 2;
    SendMessageW(toast, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(toast, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    return true;
}

// The clipboard-file banner of process `id`, once it is on screen.
HWND visible_banner(DWORD id) {
    const HWND banner = window_of(L"QuillvaneClipBanner", id);
    return banner != nullptr && IsWindowVisible(banner) != FALSE ? banner : nullptr;
}

// The end of a text file, for a failure's message.
std::string file_tail(const fs::path& path) {
    const std::string text = qv::read_file(path).value_or(std::string());
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
}

std::string log_tail(const fs::path& app_data, std::string_view program) {
    return file_tail(app_data / L"Quillvane" / L"log" / qv::path_from_utf8(std::string(program) + ".log"));
}

TEST_F(FilesBetweenPrograms, FilesCopiedOnTheHostAreAcceptedInTheBannerAndPutOnTheViewersClipboard) {
    // What both programs did with the clipboard and their toasts, should the
    // question not come.
    ScopedEnv debug_log{"QV_LOG", "debug"};
    ScopedEnv toast_trace{"QV_TOAST_TRACE", "1"};
    Session session;
    ASSERT_NO_FATAL_FAILURE(start_session(L"c8b3n6", session));
    const auto& [host, viewer, window] = session;
    // With its window the viewer asks to be asked first.
    ASSERT_TRUE(host->wait_for_out("剪贴板文件模式：传输前先询问控制端", 60s)) << host->out() << viewer->out();

    const std::vector<fs::path> copied{write_source(L"甲.bin", pattern(1'500'000, 7)),
                                       write_source(L"notes.txt", "line one\r\nline two\r\n")};
    std::vector<std::string> copied_paths;
    for (const auto& path : copied) copied_paths.push_back(qv::path_text(path));
    ASSERT_TRUE(qv::winui::clipboard_set_files(copied_paths));

    // The host's user agrees to send them in the host's request toast; the
    // question then reaches the viewer, whose banner takes the yes. Both
    // programs watch this one clipboard and read it on the same change, so the
    // host can find it held open by the viewer through all of its read tries
    // and miss the copy: until the banner shows, the files are copied again
    // every 10 s, as a user would. A copy the host did see is not asked about
    // twice (the same unchanged files are offered once), and the host's other
    // toasts (the one for the viewer's arrival) are no sign that it saw it.
    HWND banner = nullptr;
    auto last_copy = std::chrono::steady_clock::now();
    const bool asked = wait_until(
        [&] {
            banner = visible_banner(viewer->id());
            if (banner != nullptr) return true;
            accept_request_toast(host->id());
            if (std::chrono::steady_clock::now() - last_copy > 10s) {
                qv::winui::clipboard_set_files(copied_paths);
                last_copy = std::chrono::steady_clock::now();
            }
            return false;
        },
        90s);
    ASSERT_TRUE(asked) << "no banner\n"
                       << host->out() << host->err() << viewer->out() << viewer->err() << "\nhost log:\n"
                       << log_tail(home.path, "qv-host") << "\nviewer log:\n"
                       << log_tail(home.path, "qv-viewer") << "\ntoast trace:\n"
                       << file_tail(fs::temp_directory_path() / L"quillvane-toast-trace.log");
    const bool saved = wait_until(
        [&] {
            if (HWND shown = visible_banner(viewer->id())) PostMessageW(shown, WM_LBUTTONUP, 0, MAKELPARAM(486, 38));
            return viewer->out().find("对端复制了 2 个文件，已保存到") != std::string::npos;
        },
        60s);
    ASSERT_TRUE(saved) << viewer->out() << viewer->err() << host->out();
    EXPECT_NE(viewer->out().find("并已放入剪贴板"), std::string::npos) << viewer->out();
    EXPECT_TRUE(host->wait_for_out("剪贴板文件已发送：2 个", 30s)) << host->out();

    // The viewer's clipboard now holds the received files, not the copies.
    std::vector<std::string> on_clipboard;
    wait_until(
        [&] {
            on_clipboard = qv::winui::clipboard_get_files().value_or(std::vector<std::string>{});
            return on_clipboard != copied_paths && !on_clipboard.empty();
        },
        10s);
    ASSERT_EQ(on_clipboard.size(), 2u);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const fs::path received = qv::path_from_utf8(on_clipboard[i]);
        EXPECT_EQ(received.parent_path(), viewer_received) << on_clipboard[i];
        expect_same_file(copied[i], received);
    }
    end_session(session);
}

}  // namespace
