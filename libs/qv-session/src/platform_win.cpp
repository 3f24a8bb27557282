// File services of received files on Windows.
#include <windows.h>

#include "file_writes.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"

namespace qv::session {
namespace {

// Call it right after the failed call, before another one replaces the thread's last error.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Both codes mean a taken name. The callers below turn them into std::errc::file_exists, the value
// unique_target_path and ReservedFile::commit compare with before they try another name.
bool is_exists_error(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

}  // namespace

fs::path receive_dir() {
    // Read as UTF-16 and used as it is, also when it is not valid Unicode.
    const DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    fs::path base(L".");
    if (needed > 0) {
        std::wstring value(needed, L'\0');
        const DWORD written = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
        // The first call counts the terminating null, the second leaves it out on success: a value
        // of 8 characters gives needed 9 and written 8, and the resize drops the null. A variable
        // that grew between the calls returns at least needed, and an empty one returns 0; both
        // keep ".".
        if (written > 0 && written < needed) {
            value.resize(written);
            base = fs::path(value);
        }
    }
    return base / L"Downloads" / L"Quillvane";
}

std::string process_id_text() { return std::to_string(GetCurrentProcessId()); }

struct NativeFile {
    win::unique_file file;
};

void NativeFileDeleter::operator()(NativeFile* file) const { delete file; }

Result<NativeFilePtr, std::error_code> create_native_file(const fs::path& path) {
    // With the right to delete it, so that a reception that fails can mark
    // it for deletion through this handle; a program that opens it meanwhile
    // must then allow that (FILE_SHARE_DELETE), or cannot open it.
    win::unique_file file(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        // Read before anything else runs, as a later call could replace the code.
        const DWORD error = GetLastError();
        if (is_exists_error(error)) return std::unexpected(std::make_error_code(std::errc::file_exists));
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    return NativeFilePtr(new NativeFile{std::move(file)});
}

Result<void, std::error_code> write_native(NativeFile& native, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so a longer span goes out in pieces of at most 1 GiB; 3
        // GiB need at least three rounds.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(native.file.get(), data.data(), piece, &written, nullptr)) {
            return std::unexpected(last_error());
        }
        // A success that wrote nothing would otherwise loop forever on the same span.
        if (written == 0) {
            return std::unexpected(std::error_code(ERROR_WRITE_FAULT, std::system_category()));
        }
        data = data.subspan(written);
    }
    return {};
}

void discard_native(NativeFilePtr file, const fs::path& path) {
    if (file) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        const bool marked =
            SetFileInformationByHandle(file->file.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
        // Closing comes before both outcomes: a marked file loses its name with its last handle,
        // and DeleteFileW could not open the file while this handle, which does not share
        // deletion, is still there.
        file.reset();
        if (marked) return;
    }
    // Reached without a handle or when marking failed. The result is ignored, so the file can stay
    // behind if another program blocks the deletion.
    DeleteFileW(path.c_str());
}

Result<void, std::error_code> flush_native(NativeFile& native) {
    // WriteFile may leave data in the system's cache; this waits until it has been handed to the
    // disk.
    if (!FlushFileBuffers(native.file.get())) return std::unexpected(last_error());
    return {};
}

Result<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    // No replace flag is given, so an existing target makes the move fail instead of being
    // overwritten. Write-through holds the return back until the move is on disk.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    if (is_exists_error(error)) return std::unexpected(std::make_error_code(std::errc::file_exists));
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace qv::session
