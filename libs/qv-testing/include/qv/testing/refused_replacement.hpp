#pragma once
// The operating system refusing to replace a file, for tests of the savers
// that write a new file beside their target and move it over: while the
// guard lives, replacing `file` with more than `room` bytes fails, and the
// file keeps its bytes. Each platform fails as it really does: on Linux a
// write past `room` bytes in any file fails (the process's file size limit,
// as a full disk); on Windows `file` is held open without share-delete, as
// a virus scanner or an editor holds it, so the move over it is refused.
// A file of up to `room` bytes can still be written beside it.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qv::testing {

class RefusedReplacement {
public:
    RefusedReplacement(const std::filesystem::path& file, std::uintmax_t room);
    ~RefusedReplacement();
    RefusedReplacement(const RefusedReplacement&) = delete;
    RefusedReplacement& operator=(const RefusedReplacement&) = delete;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace qv::testing
