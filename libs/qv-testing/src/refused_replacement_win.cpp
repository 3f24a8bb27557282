#include "qv/testing/refused_replacement.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "qv/core/files.hpp"
#include "qv/core/win/unique_handle.hpp"

namespace qv::testing {

struct RefusedReplacement::Held {
    win::unique_file file;
};

RefusedReplacement::RefusedReplacement(const std::filesystem::path& file, std::uintmax_t)
    // Readers and writers are let in, a rename or delete of the file is not.
    : held_(std::make_unique<Held>(win::unique_file(CreateFileW(file.c_str(), GENERIC_READ,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)))) {
    EXPECT_TRUE(held_->file) << "could not hold " << path_text(file) << " open: error " << GetLastError();
}

RefusedReplacement::~RefusedReplacement() = default;

}  // namespace qv::testing
