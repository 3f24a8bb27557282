/*
 * Gives a test its own directory under the system's temporary folder, emptied on construction and
 * deleted with its contents on destruction.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "qv/core/bytes.hpp"
#include "qv/core/files.hpp"

namespace qv::testing_support {

// A fresh folder (with a Chinese name, so paths are not ASCII) for one test.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // Null outside a running test, so construct this only within one.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() /
               path_from_utf8(std::string("qv-session-测试-") + info->test_suite_name() + "-" + info->name());
        // The name repeats on every run, so leftovers of an interrupted one must go first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        // A failed removal must not throw out of the destructor.
        fs::remove_all(path, ignored);
    }
    fs::path file(std::string_view name, std::string_view contents = "") const {
        const fs::path target = path / path_from_utf8(name);
        // A failed write marks the test failed, yet the path is still returned.
        EXPECT_TRUE(write_file_replacing(target, contents));
        return target;
    }
    std::string text(std::string_view name) const { return path_text(path / path_from_utf8(name)); }
};

}  // namespace qv::testing_support
