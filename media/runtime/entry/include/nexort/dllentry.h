#pragma once
// The generic forwarder to an entry point of a loaded library: looks the
// entry up by name at the call, converts the arguments to the entry's own
// parameter types and calls it. A missing library or entry point fails only
// this call: the caller's onMissing gives the answer (and logs what it wants).
#include <type_traits>
#include <utility>

#include "platform/module.h"

namespace nexort {

template <class Fn>
struct TEntryTraits;
template <class R, class... P>
struct TEntryTraits<R (*)(P...)> {
    using Result = R;
};

// An entry point of an outside library: its name and its function type.
template <class Fn>
struct TDllEntry {
    using Type = Fn;
    const char* name;
};

// The entry point, or null when the module is null or lacks it.
template <class Fn>
Fn EntryPoint(void* hModule, const char* szEntry) {
    return hModule ? reinterpret_cast<Fn>(plat::ModuleSymbol(hModule, szEntry)) : nullptr;
}

template <class Fn, class OnMissing, class... A>
typename TEntryTraits<Fn>::Result ForwardEntry(void* hModule, const char* szEntry, OnMissing&& onMissing,
                                               A&&... args) {
    using R = typename TEntryTraits<Fn>::Result;
    const Fn fn = EntryPoint<Fn>(hModule, szEntry);
    if (!fn) {
        if constexpr (std::is_void_v<R>)
            onMissing();
        else
            return static_cast<R>(onMissing());
    } else {
        return fn(std::forward<A>(args)...);
    }
}

template <class Fn, class OnMissing, class... A>
typename TEntryTraits<Fn>::Result ForwardEntry(void* hModule, const TDllEntry<Fn>& entry, OnMissing&& onMissing,
                                               A&&... args) {
    return ForwardEntry<Fn>(hModule, entry.name, std::forward<OnMissing>(onMissing), std::forward<A>(args)...);
}

}  // namespace nexort
