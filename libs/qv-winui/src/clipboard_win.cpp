#include <windows.h>

#include <cstring>
#include <utility>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_blocks.hpp"

namespace qv::winui {
namespace {

// DROPEFFECT_COPY: pasting the files copies them.
constexpr std::uint32_t drop_effect_copy = 1;

bool open_clipboard_with_retries(int attempts, DWORD pause_ms) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(pause_ms);
    }
    return false;
}

struct ClipboardCloser {
    ~ClipboardCloser() { CloseClipboard(); }
};

// A movable global block that is freed unless the clipboard took it.
class GlobalBlock {
public:
    explicit GlobalBlock(std::span<const std::uint8_t> bytes) {
        win::unique_global block(GlobalAlloc(GMEM_MOVEABLE, bytes.size()));
        if (!block) return;
        void* target = GlobalLock(block.get());
        if (target == nullptr) return;
        std::memcpy(target, bytes.data(), bytes.size());
        GlobalUnlock(block.get());
        block_ = std::move(block);
    }

    bool ready() const { return static_cast<bool>(block_); }

    // Hands the block to the clipboard under `format`; it stays ours (and is
    // freed with us) when the system does not take it.
    bool put_on_clipboard(UINT format) {
        if (!block_ || SetClipboardData(format, block_.get()) == nullptr) return false;
        block_.release();
        return true;
    }

private:
    win::unique_global block_;
};

// The bytes of a clipboard block while it is locked, bounded by its size.
class LockedBlock {
public:
    explicit LockedBlock(HANDLE handle) : handle_(handle) {
        if (handle_ == nullptr) return;
        data_ = static_cast<const std::uint8_t*>(GlobalLock(handle_));
        if (data_ != nullptr) size_ = GlobalSize(handle_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    ~LockedBlock() {
        if (data_ != nullptr) GlobalUnlock(handle_);
    }

    bool locked() const { return data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    HANDLE handle_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

std::string system_code_page_to_utf8(std::string_view narrow) {
    if (narrow.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), length);
    return wide_to_utf8(wide);
}

// Empties the clipboard and puts the blocks on it: only when the clipboard
// can be opened and emptied, so a failure leaves the user's clipboard as it
// was. `extra` is optional and its failure is ignored.
bool replace_clipboard(GlobalBlock& main_block, UINT main_format, GlobalBlock* extra, UINT extra_format) {
    if (!main_block.ready()) return false;
    if (!open_clipboard_for_write()) return false;
    ClipboardCloser closer;
    if (!EmptyClipboard()) return false;
    if (!main_block.put_on_clipboard(main_format)) return false;
    if (extra != nullptr && extra_format != 0) extra->put_on_clipboard(extra_format);
    return true;
}

}  // namespace

bool open_clipboard_for_read() { return open_clipboard_with_retries(8, 5); }

bool open_clipboard_for_write() { return open_clipboard_with_retries(20, 25); }

std::optional<std::string> clipboard_get_text() {
    if (!open_clipboard_for_read()) return std::nullopt;
    ClipboardCloser closer;
    const LockedBlock block(GetClipboardData(CF_UNICODETEXT));
    if (!block.locked()) return std::nullopt;
    return text_from_block(block.bytes());
}

bool clipboard_set_text(std::string_view text) {
    GlobalBlock block(text_block(text));
    return replace_clipboard(block, CF_UNICODETEXT, nullptr, 0);
}

std::optional<std::vector<std::string>> clipboard_get_files() {
    if (!open_clipboard_for_read()) return std::nullopt;
    ClipboardCloser closer;
    const LockedBlock block(GetClipboardData(CF_HDROP));
    if (!block.locked()) return std::nullopt;
    std::vector<std::string> paths = paths_from_file_drop(block.bytes(), system_code_page_to_utf8);
    if (paths.empty()) return std::nullopt;
    return paths;
}

bool clipboard_set_files(std::span<const std::string> paths) {
    if (paths.empty()) return false;
    GlobalBlock files(file_drop_block(paths));
    Bytes copy_effect;
    put_u32_le(copy_effect, drop_effect_copy);
    GlobalBlock effect(copy_effect);
    return replace_clipboard(files, CF_HDROP, &effect, RegisterClipboardFormatW(L"Preferred DropEffect"));
}

}  // namespace qv::winui
