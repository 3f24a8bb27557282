// The bindings against a scripted stand-in for the kernel's C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qv/kernel/bindings.hpp"

namespace {

struct Script {
    int status = QV_KERNEL_OK;
    std::string reason;
    bool hand_out_null = false;
    int destroyed = 0;
    MediaKernel* destroyed_kernel = nullptr;
};
Script script;
alignas(8) unsigned char kernel_storage[8];
MediaKernel* const fake_kernel = reinterpret_cast<MediaKernel*>(kernel_storage);

}  // namespace

extern "C" {
int kernel_create(MediaKernel** out, char* err, size_t errlen) {
    *out = nullptr;
    if (script.status != QV_KERNEL_OK) {
        std::snprintf(err, errlen, "%s", script.reason.c_str());
        return script.status;
    }
    if (!script.hand_out_null) *out = fake_kernel;
    return QV_KERNEL_OK;
}
void kernel_destroy(MediaKernel* kernel) {
    ++script.destroyed;
    script.destroyed_kernel = kernel;
}
int kernel_get_caps(MediaKernel*, KernelCaps* out) {
    if (script.status != QV_KERNEL_OK) return script.status;
    *out = KernelCaps{5, 3840, 2160, 144};
    return QV_KERNEL_OK;
}
int kernel_get_media_foundation_problem(MediaKernel*, char* err, size_t errlen) {
    if (script.status != QV_KERNEL_OK) std::snprintf(err, errlen, "%s", script.reason.c_str());
    return script.status;
}
int kernel_get_screen(MediaKernel*, int32_t* count, int32_t* width, int32_t* height) {
    if (script.status != QV_KERNEL_OK) return script.status;
    *count = 1;
    *width = 2560;
    *height = 1440;
    return QV_KERNEL_OK;
}
int injector_start(MediaKernel*, uint32_t reserved) { return reserved == 0 ? script.status : QV_KERNEL_BAD_ARGUMENT; }
int capture_start(MediaKernel*, const CaptureConfig*, FrameCallback, void*) { return script.status; }
int encoder_open(MediaKernel*, const EncoderConfig*, PacketCallback, void*) { return script.status; }
}

namespace qv::kernel {
namespace {

class BindingsTest : public ::testing::Test {
protected:
    void SetUp() override { script = Script{}; }
};

TEST_F(BindingsTest, CreationFailureCarriesStatusAndReason) {
    script.status = QV_KERNEL_NO_MEMORY;
    script.reason = "内存不足";
    const auto created = create_kernel_call();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().call(), (KernelError::Call{-7, "内存不足"}));
    EXPECT_EQ(created.error().display(), "媒体内核调用失败：-7 内存不足");
    EXPECT_EQ(created.error().to_error().display(), "媒体内核调用失败：-7 内存不足");
}

TEST_F(BindingsTest, SuccessWithoutKernelIsOutOfMemory) {
    script.hand_out_null = true;
    const auto created = create_kernel_call();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().call(), (KernelError::Call{-7, "内核返回了空句柄"}));
}

TEST_F(BindingsTest, LastHandleDestroysTheKernelExactlyOnce) {
    const auto created = create_kernel_call();
    ASSERT_TRUE(created);
    {
        KernelHandle first(*created);
        {
            KernelHandle second = first;
            EXPECT_EQ(second.get(), fake_kernel);
        }
        EXPECT_EQ(script.destroyed, 0) << "dropping the second-to-last copy keeps the kernel";
    }
    EXPECT_EQ(script.destroyed, 1);
    EXPECT_EQ(script.destroyed_kernel, fake_kernel);
}

TEST_F(BindingsTest, QueriesFallBackWhenRefused) {
    KernelHandle handle(fake_kernel);
    EXPECT_EQ(get_caps_call(handle).max_width, 3840u);
    EXPECT_EQ(get_screen_call(handle), (ScreenInfo{1, 2560, 1440}));

    script.status = QV_KERNEL_BAD_ARGUMENT;
    const KernelCaps caps = get_caps_call(handle);
    EXPECT_EQ(caps.flags + caps.max_width + caps.max_height + caps.max_fps, 0u);
    EXPECT_EQ(get_screen_call(handle), (ScreenInfo{1, 1280, 720}));
}

TEST_F(BindingsTest, FailedCallsGiveCallWithEmptyMessage) {
    KernelHandle handle(fake_kernel);
    EXPECT_TRUE(start_injector_call(handle));
    EXPECT_TRUE(start_capture_call(handle, CaptureConfig{0, 35, 1}, nullptr, nullptr));

    script.status = QV_KERNEL_WRONG_STATE;
    const auto capture = start_capture_call(handle, CaptureConfig{0, 35, 1}, nullptr, nullptr);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().call(), (KernelError::Call{-2, ""}));
    EXPECT_EQ(capture.error().display(), "媒体内核调用失败：-2 ") << "an empty reason leaves the trailing space";

    script.status = QV_KERNEL_UNSUPPORTED;
    const auto encoder = open_encoder_call(handle, EncoderConfig{}, nullptr, nullptr);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().call().code, -3);
    EXPECT_FALSE(start_injector_call(handle));
}

// Whether Media Foundation is missing altogether or failed decides what the
// programs advise: the kernel's status says which, its text what failed.
TEST_F(BindingsTest, MediaFoundationProblemSaysWhetherItIsMissingOrFailed) {
    KernelHandle handle(fake_kernel);
    EXPECT_EQ(media_foundation_problem_call(handle), std::nullopt);

    script.status = QV_KERNEL_UNSUPPORTED;
    script.reason = "本机没有可用的 Media Foundation（mfplat.dll）";
    EXPECT_EQ(media_foundation_problem_call(handle),
              (MediaFoundationProblem{true, "本机没有可用的 Media Foundation（mfplat.dll）"}));

    script.status = QV_KERNEL_CREATE_FAILED;
    script.reason = "MFStartup 失败 (0xC00D36EF)";
    EXPECT_EQ(media_foundation_problem_call(handle), (MediaFoundationProblem{false, "MFStartup 失败 (0xC00D36EF)"}));
}

TEST(KernelErrorText, DebugFormEscapesLikeAStringLiteral) {
    EXPECT_EQ(KernelError(KernelError::Call{-7, "内存不足"}).debug(), "Call { code: -7, msg: \"内存不足\" }");
    EXPECT_EQ(KernelError(KernelError::Call{-1, "a\"b\\c\nd\x01"}).debug(),
              "Call { code: -1, msg: \"a\\\"b\\\\c\\nd\\u{1}\" }");
}

TEST(KernelErrorText, ReasonBufferIsReadUpToNulAndRepaired) {
    const char buffer[16] = "ok\xFF\xE4\xB8 x\0junk";
    EXPECT_EQ(kernel_text(buffer, sizeof buffer), "ok\xEF\xBF\xBD\xEF\xBF\xBD x");
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(kernel_text(unterminated, 3), "abc");
}

}  // namespace
}  // namespace qv::kernel
