#pragma once

#include <string>

// A shared library opened when it is first needed instead of linked. Linking
// makes the loader map a library, and everything under it, into every process
// before main(), even for commands that never use it; opening it on demand
// puts that cost on the first caller only.
//
// The declarations still come from the library's own headers, so every bound
// pointer has the library's own type:
//
//     struct CurlApi { decltype(&::curl_easy_init) easy_init = nullptr; ... };
//
//     RuntimeLibrary library("libcurl.so.4");
//     CurlApi api;
//     library.bind("curl_easy_init", api.easy_init);
//     ...
//     if (!library.ok()) fail(library.failure());
//
// Callers keep the bound table in a function-local static, so the library is
// opened once per process whichever thread asks first. It is never closed:
// libraries such as libcurl and glib keep threads, types and atexit handlers
// that must outlive any table of ours.
namespace jestrel {

class RuntimeLibrary {
public:
    // Opens the library by its file name (with its ABI version, "libcurl.so.4").
    explicit RuntimeLibrary(std::string soname);

    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

    // Points `slot` at the library's function `name`, or leaves it null and
    // records why when the library did not open or has no such function. Only
    // the first failure is kept: it is the one that explains the others.
    template <typename Fn>
    bool bind(const char* name, Fn& slot) {
        slot = reinterpret_cast<Fn>(symbol(name));
        return slot != nullptr;
    }

    // True while the library is open and every bind so far found its function.
    bool ok() const { return failure_.empty(); }
    // Why the library cannot be used, naming the file: the loader's own words
    // ("libcurl.so.4: cannot open shared object file: No such file or
    // directory") or "curl_easy_init is missing from libcurl.so.4". Empty when ok().
    const std::string& failure() const { return failure_; }
    const std::string& soname() const { return soname_; }

private:
    void* symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string failure_;
};

}  // namespace jestrel
