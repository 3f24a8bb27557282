#pragma once
// OpenH264, loaded at run time by the encoder and the decoder alike: a
// program without the library still starts, and only the codec that needs it
// looks for it. Where it is looked for is the platform's business: on Windows
// the program's own folder and then the system folder, under each of the
// names it ships as; natively the system's library, for the tests.
#include <memory>
#include <optional>

namespace qv::kernel {

class OpenH264Module {
public:
    // The library, or nothing when none of its names loads.
    static std::optional<OpenH264Module> load();

    // An export of the library, or null.
    template <class Function>
    Function find(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }
    // Keeps the library loaded for as long as a copy lives.
    std::shared_ptr<void> hold() const { return library_; }

private:
    explicit OpenH264Module(std::shared_ptr<void> library) : library_(std::move(library)) {}
    void* symbol(const char* name) const;

    std::shared_ptr<void> library_;  // the platform's module handle
};

}  // namespace qv::kernel
