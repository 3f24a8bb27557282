// The system's OpenH264 (Debian's libopenh264), loaded as the programs load
// their DLL: at run time, by name.
#include "base/openh264_library.hpp"

#include <dlfcn.h>

#include <array>

namespace qv::kernel {
namespace {

constexpr std::array<const char*, 2> library_names = {"libopenh264.so.7", "libopenh264.so"};

}  // namespace

std::optional<OpenH264Module> OpenH264Module::load() {
    for (const char* name : library_names) {
        if (void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return OpenH264Module(std::shared_ptr<void>(library, [](void* l) { dlclose(l); }));
    }
    return std::nullopt;
}

void* OpenH264Module::symbol(const char* name) const { return dlsym(library_.get(), name); }

}  // namespace qv::kernel
