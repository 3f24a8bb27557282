// Opens the OpenH264 encoder for the encoder facade from the library loaded
// at run time (base/openh264_library.hpp).
#include "encode/openh264/openh264_loader_win.hpp"

#include "base/error_text.hpp"
#include "base/openh264_library.hpp"
#include "encode/openh264/openh264_encoder.hpp"

namespace qv::kernel {

OpenedEncoder open_openh264_encoder(const EncoderConfig* config, PacketCallback callback, void* user, char* err,
                                    std::size_t errlen) {
    if (config == nullptr || callback == nullptr) {
        copy_error_text(err, errlen, "参数为空");
        return {QV_KERNEL_BAD_ARGUMENT, nullptr};
    }
    if (config->width % 2 != 0 || config->height % 2 != 0) {
        copy_error_text(err, errlen, "OpenH264 要求偶数宽高");
        return {QV_KERNEL_BAD_ARGUMENT, nullptr};
    }
    const auto module = OpenH264Module::load();
    if (!module) {
        copy_error_text(err, errlen, "找不到 OpenH264 DLL（openh264-2.4.1-win64.dll）");
        return {QV_KERNEL_WRONG_STATE, nullptr};
    }
    OpenH264Library library;
    library.create = module->find<OpenH264Library::CreateFn>("WelsCreateSVCEncoder");
    library.destroy = module->find<OpenH264Library::DestroyFn>("WelsDestroySVCEncoder");
    library.version = module->find<OpenH264Library::VersionFn>("WelsGetCodecVersionEx");
    library.module = module->hold();
    return OpenH264Encoder::open(std::move(library), config, callback, user, err, errlen);
}

}  // namespace qv::kernel
