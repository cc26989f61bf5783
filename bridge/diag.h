// Diagnostic lines. By default they go to standard error: outside Windows every message of the
// library is formatted by the printf family of PostgreSQL's port library, so that formats behave
// the same on every platform; Windows builds have no port library, and there mingw's C99
// formatting serves, which reads %lld and %llu as 64-bit arguments whatever the system's C runtime
// does.
//
// The system property tidewire.diagnostics, read by the Java class Diagnostics, can send them to
// the JDK's System.Logger instead, or nowhere. Native code cannot ask Java at every line (it often
// has no JNIEnv at hand, and must never call into Java while it holds the monitor of the LTideWire
// class), so an entry point that writes lines opens a DiagnosticsRoute first, outside the monitor:
// it asks the Java side once where lines go, and every line its thread makes until the route
// closes follows that answer. A line made while the monitor is held waits in the route and is
// handed to the logger once the monitor is left. A thread with no route open writes to standard
// error.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#ifdef _WIN32
// From the libintl DLL that libpq itself loads; it ships no header.
extern "C" char* gettext(const char* message);
#else
#include <libintl.h>

extern "C" {
// From PostgreSQL's port library (libpgport), which ships no header usable outside the server.
int pg_vfprintf(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int pg_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
}
#endif

namespace tidewire {

// How much a line matters; the values are those that the Java class Diagnostics maps to the levels
// of System.Logger.
enum class DiagLevel : jint { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// Writes a formatted message, exactly as given (no line end is added), where the thread's route
// sends lines. For a logger it is one record, at kWarning, without the line end it may have.
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As diag, at `level` instead: for the lines that report how a run goes rather than a failure.
void diagAt(DiagLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports the Java exception pending on `env` and clears it: on standard error as the JVM
// describes it (ExceptionDescribe), or to the logger with its stack trace at kError, or not at
// all, as the thread's route says.
void describeException(JNIEnv* env) noexcept;

// Where the lines of the calling thread go while it exists (see the top of this file). Opened at
// the start of an entry point, before the class monitor is taken; a route opened while the thread
// has one open already (an entry point called back from Java during another) leaves that one in
// charge. Its lookups are made on opening, and a failed one (a jar without the Diagnostics class)
// leaves the lines on standard error. An exception pending on opening, or on any line, stays
// pending. A line that the logger throws on instead of taking goes to standard error.
class DiagnosticsRoute {
public:
    enum class Mode : jint { kStandardError = 0, kLogger = 1, kOff = 2 };

    explicit DiagnosticsRoute(JNIEnv* env) noexcept;
    DiagnosticsRoute(const DiagnosticsRoute&) = delete;
    DiagnosticsRoute& operator=(const DiagnosticsRoute&) = delete;
    // Hands over what still waits, and makes the route that was open before current again.
    ~DiagnosticsRoute();

    // The class monitor guard's part: while the monitor is held lines wait in the open route.
    static void monitorEntered() noexcept;
    static void monitorLeft() noexcept;

private:
    friend void diag(const char*, ...);
    friend void diagAt(DiagLevel, const char*, ...);
    friend void describeException(JNIEnv*) noexcept;

    // A line or an exception made while the monitor was held; `text` is allocated, `thrown` a
    // local reference.
    struct Waiting {
        DiagLevel level;
        char* text;
        jthrowable thrown;
    };
    static constexpr int kMaxWaiting = 32;

    static void write(DiagLevel level, const char* format, va_list args) noexcept
        __attribute__((format(printf, 2, 0)));
    void take(DiagLevel level, const char* text, std::size_t length) noexcept;
    void takeThrown(jthrowable thrown) noexcept;
    void handOverWaiting() noexcept;
    void log(DiagLevel level, const char* text, std::size_t length) noexcept;
    void logThrown(jthrowable thrown) noexcept;

    JNIEnv* env_;
    bool inCharge_ = false;  // the thread had no route open before this one
    bool handingOver_ = false;
    Mode mode_ = Mode::kStandardError;
    jclass diagnostics_ = nullptr;
    jmethodID logId_ = nullptr;
    jmethodID logThrownId_ = nullptr;
    int monitorDepth_ = 0;
    Waiting waiting_[kMaxWaiting] = {};
    int waitingCount_ = 0;
    int dropped_ = 0;
};

// Formats into `buffer` of `size` bytes, truncating and always terminating (snprintf's contract).
int formatText(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The message catalogue's form of a format; the library binds no text domain of its own, so this
// is the format itself unless the host program installed a catalogue.
__attribute__((format_arg(1))) inline const char* translated(const char* format) { return gettext(format); }

}  // namespace tidewire
