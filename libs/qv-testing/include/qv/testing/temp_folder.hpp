#pragma once
// A fresh folder for one test, named after it (with Chinese characters, so
// paths are never plain ASCII), removed with everything in it at the end.
// A random suffix keeps the folders of two copies of one test program, or of
// two folders in one test, apart.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "qv/core/files.hpp"

namespace qv::testing {

struct TempFolder {
    fs::path path;

    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "qv-测试-";
        if (info != nullptr) name += std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';  // parameterised test names
        }
        std::random_device random;
        for (;;) {
            path = fs::temp_directory_path() / path_from_utf8(name + "-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directories(path, error)) break;
            if (error) {
                ADD_FAILURE() << "no temporary folder " << path_text(path) << ": " << error.message();
                break;
            }
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Writes a file below the folder and returns its path.
    fs::path file(std::string_view name, std::string_view contents = "") const {
        const fs::path target = path / path_from_utf8(name);
        EXPECT_TRUE(write_file_replacing(target, contents));
        return target;
    }
    std::string text(std::string_view name) const { return path_text(path / path_from_utf8(name)); }
};

}  // namespace qv::testing
