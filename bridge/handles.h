// The one place that knows how a native address travels in a Java long.
#pragma once

#include <jni.h>

#include <cstdint>

namespace tidewire {

// Turns a handle into a pointer. Where pointers are 32 bits wide (32-bit x86) the conversion to
// uintptr_t keeps the low 32 bits of the handle and ignores the high ones.
template <typename T>
inline T* fromHandle(jlong handle) noexcept {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(handle));
}

// Turns a pointer (to an object or a function) into a handle; a 32-bit address is zero-extended,
// never sign-extended.
template <typename T>
inline jlong toHandle(T* pointer) noexcept {
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace tidewire
