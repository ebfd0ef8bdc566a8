#include "jestrel/core/runtime_library.h"

#include <dlfcn.h>

#include <utility>

namespace jestrel {

RuntimeLibrary::RuntimeLibrary(std::string soname) : soname_(std::move(soname)) {
    // RTLD_NOW: a library that lacks a function its own code needs fails here,
    // with the loader's reason, rather than in the middle of a call later.
    // RTLD_LOCAL: its symbols stay out of the global scope, where they could
    // satisfy some other library's lookups by accident.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        failure_ = reason && *reason ? reason : soname_ + " could not be opened";
    }
}

void* RuntimeLibrary::symbol(const char* name) {
    if (!handle_) return nullptr;
    dlerror();  // forget an older error, so the one read below is this lookup's
    void* address = dlsym(handle_, name);
    if (!address && failure_.empty()) failure_ = std::string(name) + " is missing from " + soname_;
    return address;
}

}  // namespace jestrel
