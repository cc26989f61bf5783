// Diagnostic lines: written to standard error through the port library's printf family (on
// Windows formatted here and handed to the system in one write), handed to the Java class
// Diagnostics for its System.Logger, or dropped, as the thread's DiagnosticsRoute says.
#include "bridge/diag.h"

#include <cstdlib>
#include <cstring>

#include "bridge/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tidewire {
namespace {

constexpr const char* kDiagnosticsClass = "com/velk/replication/backend/lpq/Diagnostics";

#ifdef _WIN32
// The DLL's C runtime is not the JVM's: its stderr would buffer on its own (so lines would come
// out of order with Java's) and, in text mode, write every \n as \r\n. The message goes to the
// process's standard error handle instead, byte for byte and at once.
void writeToStandardError(const char* text, std::size_t length) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        if (!WriteFile(handle, text, chunk, &written, nullptr) || written == 0) return;
        text += written;
        length -= written;
    }
}

// The route in charge on this thread. mingw's thread_local is emulated, with memory that the
// thread library allocates for every thread and frees when it ends; a slot of the system's own
// thread-local storage holds the pointer without either.
DWORD routeSlot() noexcept {
    static const DWORD slot = TlsAlloc();
    return slot;
}
DiagnosticsRoute* currentRoute() noexcept {
    const DWORD slot = routeSlot();
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<DiagnosticsRoute*>(TlsGetValue(slot));
}
bool setCurrentRoute(DiagnosticsRoute* route) noexcept {
    const DWORD slot = routeSlot();
    return slot != TLS_OUT_OF_INDEXES && TlsSetValue(slot, route) != 0;
}
#else
void writeToStandardError(const char* text, std::size_t length) { std::fwrite(text, 1, length, stderr); }

thread_local DiagnosticsRoute* routeOfThread = nullptr;
DiagnosticsRoute* currentRoute() noexcept { return routeOfThread; }
bool setCurrentRoute(DiagnosticsRoute* route) noexcept {
    routeOfThread = route;
    return true;
}
#endif

__attribute__((format(printf, 3, 0))) int formatInto(char* buffer, std::size_t size, const char* format,
                                                     va_list args) {
#ifdef _WIN32
    return std::vsnprintf(buffer, size, format, args);
#else
    return pg_vsnprintf(buffer, size, format, args);
#endif
}

// A formatted message: in a buffer of its own when it is short, as nearly all are, else on the
// heap. text() is null when the format failed or no memory was left.
class FormattedText {
public:
    __attribute__((format(printf, 2, 0))) FormattedText(const char* format, va_list args) {
        va_list again;
        va_copy(again, args);
        const int length = formatInto(small_, sizeof small_, format, args);
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof small_) {
            text_ = small_;
        } else if (length >= 0) {
            large_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
            if (large_ != nullptr) {
                formatInto(large_, static_cast<std::size_t>(length) + 1, format, again);
                text_ = large_;
            }
        }
        if (text_ != nullptr) length_ = static_cast<std::size_t>(length);
        va_end(again);
    }
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;
    ~FormattedText() { std::free(large_); }

    char* text() const { return text_; }
    std::size_t length() const { return length_; }

private:
    char small_[512];
    char* large_ = nullptr;
    char* text_ = nullptr;
    std::size_t length_ = 0;
};

__attribute__((format(printf, 1, 0))) void writeFormattedToStandardError(const char* format, va_list args) {
#ifdef _WIN32
    FormattedText line(format, args);
    if (line.text() != nullptr) writeToStandardError(line.text(), line.length());
#else
    pg_vfprintf(stderr, format, args);
#endif
}

// A line that the logger could not take, so that it is not lost.
void writeLineToStandardError(const char* text, std::size_t length) {
    writeToStandardError(text, length);
    writeToStandardError("\n", 1);
}

// Takes the exception pending on `env` aside for the calls into Java that a line needs, and puts
// it back when it goes out of scope.
class PendingAside {
public:
    explicit PendingAside(JNIEnv* env) noexcept : env_(env), pending_(env->ExceptionOccurred()) {
        if (pending_ != nullptr) env_->ExceptionClear();
    }
    PendingAside(const PendingAside&) = delete;
    PendingAside& operator=(const PendingAside&) = delete;
    ~PendingAside() {
        if (pending_ == nullptr) return;
        env_->Throw(pending_);
        env_->DeleteLocalRef(pending_);
    }

private:
    JNIEnv* env_;
    jthrowable pending_;
};

}  // namespace

DiagnosticsRoute::DiagnosticsRoute(JNIEnv* env) noexcept : env_(env) {
    if (currentRoute() != nullptr) return;
    PendingAside pending(env);
    jclass found = env->FindClass(kDiagnosticsClass);
    if (found != nullptr) {
        // Reading the field initialises the class, which reads the system property once.
        const jfieldID modeId = env->GetStaticFieldID(found, "MODE", "I");
        const jint mode = modeId != nullptr ? env->GetStaticIntField(found, modeId) : -1;
        if (mode == static_cast<jint>(Mode::kLogger)) {
            logId_ = env->GetStaticMethodID(found, "log", "(ILjava/lang/String;)V");
            if (logId_ != nullptr)
                logThrownId_ = env->GetStaticMethodID(found, "logThrown", "(Ljava/lang/Throwable;)V");
        }
        if (env->ExceptionCheck()) env->ExceptionClear();
        if (mode == static_cast<jint>(Mode::kOff)) {
            mode_ = Mode::kOff;
        } else if (logThrownId_ != nullptr) {
            mode_ = Mode::kLogger;
            diagnostics_ = found;
            found = nullptr;
        }
        if (found != nullptr) env->DeleteLocalRef(found);
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    inCharge_ = setCurrentRoute(this);
}

DiagnosticsRoute::~DiagnosticsRoute() {
    if (!inCharge_) return;
    handOverWaiting();
    setCurrentRoute(nullptr);
    if (diagnostics_ != nullptr) env_->DeleteLocalRef(diagnostics_);
}

void DiagnosticsRoute::monitorEntered() noexcept {
    if (DiagnosticsRoute* route = currentRoute()) ++route->monitorDepth_;
}

void DiagnosticsRoute::monitorLeft() noexcept {
    DiagnosticsRoute* route = currentRoute();
    if (route == nullptr || route->monitorDepth_ == 0) return;
    if (--route->monitorDepth_ == 0) route->handOverWaiting();
}

void DiagnosticsRoute::write(DiagLevel level, const char* format, va_list args) noexcept {
    DiagnosticsRoute* route = currentRoute();
    if (route == nullptr || route->mode_ == Mode::kStandardError) {
        writeFormattedToStandardError(format, args);
        return;
    }
    if (route->mode_ == Mode::kOff) return;
    FormattedText line(format, args);
    char* text = line.text();
    if (text == nullptr) return;
    // A logger's record is the line without its end (some messages carry libpq's own too).
    std::size_t length = line.length();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    text[length] = '\0';
    if (route->monitorDepth_ > 0) {
        route->take(level, text, length);
    } else {
        route->log(level, text, length);
    }
}

void DiagnosticsRoute::take(DiagLevel level, const char* text, std::size_t length) noexcept {
    char* copy = waitingCount_ < kMaxWaiting ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
    if (copy == nullptr) {
        ++dropped_;
        return;
    }
    std::memcpy(copy, text, length + 1);
    waiting_[waitingCount_++] = Waiting{level, copy, nullptr};
}

void DiagnosticsRoute::takeThrown(jthrowable thrown) noexcept {
    if (waitingCount_ == kMaxWaiting) {
        env_->DeleteLocalRef(thrown);
        ++dropped_;
        return;
    }
    waiting_[waitingCount_++] = Waiting{DiagLevel::kError, nullptr, thrown};
}

void DiagnosticsRoute::handOverWaiting() noexcept {
    // A logger that calls back into the library may come here again; the outer call goes on with
    // whatever was added meanwhile.
    if (handingOver_) return;
    handingOver_ = true;
    for (int i = 0; i < waitingCount_; ++i) {
        Waiting& waiting = waiting_[i];
        if (waiting.thrown != nullptr) {
            logThrown(waiting.thrown);
        } else {
            log(waiting.level, waiting.text, std::strlen(waiting.text));
            std::free(waiting.text);
        }
        waiting = Waiting{};
    }
    waitingCount_ = 0;
    if (dropped_ > 0) {
        char line[128];
        const int length = formatText(line, sizeof line,
                                      "%d diagnostic lines made while the monitor of the LTideWire class "
                                      "was held were dropped",
                                      dropped_);
        dropped_ = 0;
        if (length > 0) log(DiagLevel::kWarning, line, std::strlen(line));
    }
    handingOver_ = false;
}

void DiagnosticsRoute::log(DiagLevel level, const char* text, std::size_t length) noexcept {
    if (mode_ != Mode::kLogger) {
        writeLineToStandardError(text, length);
        return;
    }
    PendingAside pending(env_);
    jstring line = toJavaString(env_, text, length);
    if (line != nullptr) {
        env_->CallStaticVoidMethod(diagnostics_, logId_, static_cast<jint>(level), line);
        env_->DeleteLocalRef(line);
    }
    if (line == nullptr || env_->ExceptionCheck()) {
        env_->ExceptionClear();
        writeLineToStandardError(text, length);
    }
}

void DiagnosticsRoute::logThrown(jthrowable thrown) noexcept {
    PendingAside pending(env_);
    if (mode_ == Mode::kLogger) env_->CallStaticVoidMethod(diagnostics_, logThrownId_, thrown);
    if (mode_ != Mode::kLogger || env_->ExceptionCheck()) {
        // Standard error, or a logger that failed: the exception is described as without one.
        env_->ExceptionClear();
        env_->Throw(thrown);
        env_->ExceptionDescribe();
        env_->ExceptionClear();
    }
    env_->DeleteLocalRef(thrown);
}

void diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DiagnosticsRoute::write(DiagLevel::kWarning, format, args);
    va_end(args);
}

void diagAt(DiagLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DiagnosticsRoute::write(level, format, args);
    va_end(args);
}

void describeException(JNIEnv* env) noexcept {
    DiagnosticsRoute* route = currentRoute();
    // The JVM's description runs Java code, so under the monitor it waits like a logger's record.
    if (route == nullptr ||
        (route->mode_ == DiagnosticsRoute::Mode::kStandardError && route->monitorDepth_ == 0)) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        return;
    }
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    if (thrown == nullptr) return;
    if (route->mode_ == DiagnosticsRoute::Mode::kOff) {
        env->DeleteLocalRef(thrown);
    } else if (route->monitorDepth_ > 0) {
        route->takeThrown(thrown);
    } else {
        route->logThrown(thrown);
    }
}

int formatText(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = formatInto(buffer, size, format, args);
    va_end(args);
    return length;
}

}  // namespace tidewire
