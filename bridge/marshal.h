// The marshalling rules, each written once. An entry point names the libpq function and hands
// over its JNI arguments; forward<>() deduces from the function's own signature how each argument
// converts (handle, scalar, string, value box) and how the result converts back, converts the
// arguments in parameter order, calls the function once, converts the result and only then
// releases the converted strings, again in parameter order. A failed conversion stops the call
// with the zero result before libpq is reached.
#pragma once

#include <jni.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/handles.h"
#include "bridge/raise.h"
#include "bridge/text.h"

namespace tidewire {

// A pg_int64 box holds 8 bytes on every platform. libpq's pg_config_ext.h of another target (the
// amd64 one seen by a 32-bit compiler, the Linux one seen by a Windows compiler) gives a narrower
// type, which would cut every 64-bit large-object offset silently.
static_assert(sizeof(pg_int64) == 8, "pg_int64 must be 8 bytes: build against the target's libpq headers");

// --- Value boxes: native cells that carry an Oid or a pg_int64 as a handle. ---

// A value box argument as the entry point receives it: the handle of the box.
struct OidBox {
    jlong handle;
};
struct Int64Box {
    jlong handle;
};

template <typename Value>
struct BoxTraits;
template <>
struct BoxTraits<Oid> {
    static constexpr const char* nullMessage = "Attempt to dereference null Oid";
};
template <>
struct BoxTraits<pg_int64> {
    static constexpr const char* nullMessage = "Attempt to dereference null pg_int64";
};

// Reads the value out of a box. A 0 handle raises NullPointerException and returns false.
template <typename Value>
bool readBox(JNIEnv* env, jlong handle, Value* value) noexcept {
    if (handle == 0) {
        raise(env, kNullPointerCode, BoxTraits<Value>::nullMessage);
        return false;
    }
    std::memcpy(value, fromHandle<const void>(handle), sizeof(Value));
    return true;
}

// Makes a new box holding `value`; every call makes a new one and none is ever freed. Returns 0
// with OutOfMemoryError pending when the heap is exhausted.
template <typename Value>
jlong makeBox(JNIEnv* env, Value value) noexcept {
    void* cell = std::malloc(sizeof(Value));
    if (cell == nullptr) {
        raise(env, kOutOfMemoryCode, "out of memory making a value box");
        return 0;
    }
    std::memcpy(cell, &value, sizeof(Value));
    return toHandle(cell);
}

// --- Argument rules: how one JNI argument becomes one libpq parameter. ---

template <typename Param, typename Jni, typename = void>
struct Arg {
    static_assert(sizeof(Param) == 0, "no marshalling rule for this parameter");
};

// handle argument: any pointer but a string
template <typename Pointee>
struct Arg<Pointee*, jlong> {
    Pointee* value = nullptr;
    bool convert(JNIEnv*, jlong handle) noexcept {
        value = fromHandle<Pointee>(handle);
        return true;
    }
    Pointee* get() const noexcept { return value; }
    void release() noexcept {}
};

// string argument
template <typename Chars>
struct Arg<Chars, jstring,
           std::enable_if_t<std::is_same_v<Chars, const char*> || std::is_same_v<Chars, char*>>> {
    StringArg text;
    bool convert(JNIEnv* env, jstring string) noexcept { return text.convert(env, string); }
    // libpq writes into a char* string buffer argument only within the copy it is given.
    Chars get() const noexcept { return const_cast<Chars>(text.get()); }
    void release() noexcept { text.release(); }
};

// libpq's enumerations cross the call as their underlying integers. A Java int outside an
// enumeration's range is libpq's to judge (it answers "invalid ExecStatusType code" and the
// like); held in a C++ enum object, such a value would be undefined behaviour.
template <typename T, typename = void>
struct CallType {
    using type = T;
};
template <typename T>
struct CallType<T, std::enable_if_t<std::is_enum_v<T>>> {
    using type = std::underlying_type_t<T>;
};
template <typename T>
using CallTypeOf = typename CallType<T>::type;

// scalar arguments: int and libpq's enumerations
template <typename Scalar>
struct Arg<Scalar, jint, std::enable_if_t<std::is_same_v<Scalar, int> || std::is_enum_v<Scalar>>> {
    CallTypeOf<Scalar> value{};
    bool convert(JNIEnv*, jint number) noexcept {
        value = static_cast<CallTypeOf<Scalar>>(number);
        return true;
    }
    CallTypeOf<Scalar> get() const noexcept { return value; }
    void release() noexcept {}
};

// scalar argument: size_t (the low 32 bits where size_t is 32 bits wide)
template <>
struct Arg<std::size_t, jlong> {
    std::size_t value = 0;
    bool convert(JNIEnv*, jlong number) noexcept {
        value = static_cast<std::size_t>(number);
        return true;
    }
    std::size_t get() const noexcept { return value; }
    void release() noexcept {}
};

// scalar argument: a char used as a flag takes the low 8 bits
template <>
struct Arg<char, jchar> {
    char value = 0;
    bool convert(JNIEnv*, jchar flag) noexcept {
        value = static_cast<char>(flag & 0xFF);
        return true;
    }
    char get() const noexcept { return value; }
    void release() noexcept {}
};

// value box arguments, read once before libpq is called
template <typename Value, typename Box>
struct BoxArg {
    Value value{};
    bool convert(JNIEnv* env, Box box) noexcept { return readBox(env, box.handle, &value); }
    Value get() const noexcept { return value; }
    void release() noexcept {}
};
template <>
struct Arg<Oid, OidBox> : BoxArg<Oid, OidBox> {};
template <>
struct Arg<pg_int64, Int64Box> : BoxArg<pg_int64, Int64Box> {};

// --- Result rules: how libpq's answer becomes the entry point's result. ---

// Chosen from the libpq result type unless the entry point names another rule.
struct DefaultResult {};

template <typename Result, typename = void>
struct NaturalResult {
    static_assert(sizeof(Result) == 0, "no marshalling rule for this result");
};
// scalar result: int and enumerations
template <typename Result>
struct NaturalResult<Result, std::enable_if_t<std::is_same_v<Result, int> || std::is_enum_v<Result>>> {
    using Jni = jint;
    static jint zero() noexcept { return 0; }
    static jint convert(JNIEnv*, Result value) noexcept { return static_cast<jint>(value); }
};
// scalar result: size_t, zero-extended
template <>
struct NaturalResult<std::size_t> {
    using Jni = jlong;
    static jlong zero() noexcept { return 0; }
    static jlong convert(JNIEnv*, std::size_t value) noexcept { return static_cast<jlong>(value); }
};
// string result: the text stays libpq's
template <typename Result>
struct NaturalResult<Result,
                     std::enable_if_t<std::is_same_v<Result, char*> || std::is_same_v<Result, const char*>>> {
    using Jni = jstring;
    static jstring zero() noexcept { return nullptr; }
    static jstring convert(JNIEnv* env, const char* text) noexcept { return toJavaString(env, text); }
};
// handle result: any other pointer
template <typename Pointee>
struct NaturalResult<Pointee*, std::enable_if_t<!std::is_same_v<std::remove_cv_t<Pointee>, char>>> {
    using Jni = jlong;
    static jlong zero() noexcept { return 0; }
    static jlong convert(JNIEnv*, Pointee* pointer) noexcept { return toHandle(pointer); }
};
// void result
template <>
struct NaturalResult<void> {
    using Jni = void;
    static void zero() noexcept {}
};

// value box result: a new box for every answer, InvalidOid and -1 included
template <typename Value>
struct BoxResult {
    using Jni = jlong;
    static jlong zero() noexcept { return 0; }
    static jlong convert(JNIEnv* env, Value value) noexcept { return makeBox(env, value); }
};
using OidBoxResult = BoxResult<Oid>;
using Int64BoxResult = BoxResult<pg_int64>;

// string result of text that libpq allocated for the caller: freed once the Java string is made
struct FreedStringResult {
    using Jni = jstring;
    static jstring zero() noexcept { return nullptr; }
    static jstring convert(JNIEnv* env, char* text) noexcept {
        jstring string = toJavaString(env, text);
        if (text != nullptr) PQfreemem(text);
        return string;
    }
};

// --- Checks and buffers for entry points that a single rule above does not describe. ---

// The bytes that a count given with `text` may cover: its standard UTF-8 bytes and their
// terminating zero; none for a null String.
std::size_t bytesWithTerminator(const StringArg& text) noexcept;

// For the calls that take exactly `count` bytes of `text` (send them, store them): true if `count`
// lies within bytesWithTerminator(text). Otherwise raises IndexOutOfBoundsException with a message
// giving the count and the length, and returns false: libpq would read past the text. `countName`
// and `textName` name the two arguments in the message.
bool checkByteCount(JNIEnv* env, const StringArg& text, const char* textName, long long count,
                    const char* countName) noexcept;

// For the calls that read at most `count` bytes of `text` and stop at its terminating zero (the
// escaping functions): stores in *taken the bytes libpq reads, `count` as a size_t (on 32-bit x86
// its low 32 bits) or the text's length if that is less, and returns true. A count beyond the
// text is no fault, since libpq stops at the zero byte whatever the count says; the clamped count
// is what sizes a buffer made for the call. A negative count counts nothing: it raises
// IndexOutOfBoundsException naming `countName` and returns false.
bool clampByteCount(JNIEnv* env, const StringArg& text, jlong count, const char* countName,
                    std::size_t* taken) noexcept;

// True if `size` is not negative. Otherwise raises IndexOutOfBoundsException naming `sizeName` and
// returns false; for buffer sizes that libpq would take as unsigned and write without bound.
bool checkNotNegative(JNIEnv* env, long long size, const char* sizeName) noexcept;

// True if `string` is not null. Otherwise raises NullPointerException naming the argument and
// returns false; for arguments that libpq dereferences unchecked.
bool checkNotNull(JNIEnv* env, jstring string, const char* name) noexcept;

// A native buffer that libpq writes into where the Java method offers a String whose content is
// discarded: the bytes written never reach Java, and the JVM's copy of the String (of unknown size,
// or null) is never handed to libpq.
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer() { std::free(data_); }

    // Allocates `size` bytes (at least one). Returns false with OutOfMemoryError raised if the
    // heap cannot supply them. The sizes asked for are up to INT_MAX bytes (a size libpq would
    // refuse larger reaches it without a buffer) or, for an escape, twice a text's length plus one.
    bool allocate(JNIEnv* env, std::size_t size) noexcept;
    char* get() const noexcept { return data_; }

private:
    char* data_ = nullptr;
};

// --- The entry point frame. ---

template <typename Function>
struct Signature;
template <typename Result, typename... Params>
struct Signature<Result (*)(Params...)> {
    using ResultType = Result;
    using ParamTypes = std::tuple<Params...>;
    // The same C function seen with its enumeration parameters as their underlying integers,
    // which the C calling convention passes identically.
    using CallPointer = Result (*)(CallTypeOf<Params>...);
};

template <typename Rule, typename Result>
using ResultRuleFor = std::conditional_t<std::is_same_v<Rule, DefaultResult>, NaturalResult<Result>, Rule>;

template <auto Function, typename Rule, typename... Jni, std::size_t... I>
auto forwardCall(JNIEnv* env, std::index_sequence<I...>, Jni... jni) noexcept {
    using Sig = Signature<decltype(Function)>;
    using Result = typename Sig::ResultType;
    using Converter = ResultRuleFor<Rule, Result>;
    static_assert(sizeof...(Jni) == std::tuple_size_v<typename Sig::ParamTypes>,
                  "the entry point passes a different number of arguments than libpq takes");

    std::tuple<Arg<std::tuple_element_t<I, typename Sig::ParamTypes>, Jni>...> args;
    // && folds left to right and stops at the first conversion that fails.
    const bool converted = (std::get<I>(args).convert(env, jni) && ...);
    const auto call = reinterpret_cast<typename Sig::CallPointer>(Function);
    if (!converted) {
        (std::get<I>(args).release(), ...);
        return Converter::zero();
    }
    if constexpr (std::is_void_v<Result>) {
        call(std::get<I>(args).get()...);
        (std::get<I>(args).release(), ...);
    } else {
        auto result = Converter::convert(env, call(std::get<I>(args).get()...));
        (std::get<I>(args).release(), ...);
        return result;
    }
}

// Calls libpq's `Function` once with the converted arguments and returns its converted answer.
// `Rule` names a result rule where the libpq type alone does not decide it (value boxes, text to
// free).
template <auto Function, typename Rule = DefaultResult, typename... Jni>
auto forward(JNIEnv* env, Jni... jni) noexcept {
    return forwardCall<Function, Rule>(env, std::index_sequence_for<Jni...>{}, jni...);
}

}  // namespace tidewire
