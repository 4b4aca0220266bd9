#pragma once
// Test-side access to the vendor test library and the recording hook that a
// process loaded: their control functions through a reference of the test's
// own (taken without loading; given back at the end of the scope).
#include <dlfcn.h>

#include <string>

#include "platform/module.h"
#include "testctl.h"

namespace gat669test {

// The library of company code under "gat669/<code>/" of the program's folder.
inline std::string CompanyLib(const std::string& code) {
    return plat::ProgramFolder() + "gat669/" + code + "/" + plat::SharedObjectName("gat669_" + code + ".dll");
}

// Whether the library at path is loaded in the process.
inline bool Loaded(const std::string& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

template <class F>
F Sym(void* h, const char* name) {
    return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

// A reference of the test's own to a library; with bLoad it is loaded when
// the process has not loaded it yet.
class Lib {
public:
    Lib(const std::string& path, bool bLoad) : m_h(::dlopen(path.c_str(), RTLD_NOW | (bLoad ? 0 : RTLD_NOLOAD))) {}
    ~Lib() {
        if (m_h) ::dlclose(m_h);
    }
    Lib(const Lib&) = delete;
    Lib& operator=(const Lib&) = delete;

    bool Ok() const { return m_h != nullptr; }

protected:
    void* m_h;
};

// The vendor library at path; with bLoad it is loaded when it is not yet.
class Vendor : public Lib {
public:
    explicit Vendor(const std::string& path, bool bLoad = false) : Lib(path, bLoad) {}
    void Reset() { Sym<PFN_Gat669TestReset>(m_h, "Gat669TestReset")(); }
    void Set(const char* name, long long v) { Sym<PFN_Gat669TestSet>(m_h, "Gat669TestSet")(name, v); }
    int Count(const char* name) { return Sym<PFN_Gat669TestCount>(m_h, "Gat669TestCount")(name); }
    // The nth call (-1 the last); nPort -100 when there is none.
    TGat669TestCall Call(const char* name, int nth = -1) {
        TGat669TestCall c{-100, 0, 0, 0};
        Sym<PFN_Gat669TestCall>(m_h, "Gat669TestCall")(name, nth, &c);
        return c;
    }
    std::string Data(int nth) {
        auto fn = Sym<PFN_Gat669TestData>(m_h, "Gat669TestData");
        const int n = fn(nth, nullptr, 0);
        if (n < 0) return "(none)";
        std::string s(static_cast<std::size_t>(n), '\0');
        fn(nth, reinterpret_cast<unsigned char*>(s.data()), n);
        return s;
    }
};

// The recording hook at path (loaded here when the process has not yet).
class Hook : public Lib {
public:
    explicit Hook(const std::string& path) : Lib(path, true) {}
    void Reset() { Sym<PFN_HookTestReset>(m_h, "HookTestReset")(); }
    void Set(const char* name, int code) { Sym<PFN_HookTestSet>(m_h, "HookTestSet")(name, code); }
    int Count(const char* name) { return Sym<PFN_HookTestCount>(m_h, "HookTestCount")(name); }
    THookTestCall Call(const char* name, int nth = -1) {
        THookTestCall c{};
        c.nPort = -100;
        Sym<PFN_HookTestCall>(m_h, "HookTestCall")(name, nth, &c);
        return c;
    }
};

}  // namespace gat669test
