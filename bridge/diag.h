// Diagnostic lines on standard error. Outside Windows every message of the library is formatted
// by the printf family of PostgreSQL's port library, so that formats behave the same on every
// platform. Windows builds have no port library: there mingw's C99 formatting serves, which reads
// %lld and %llu as 64-bit arguments whatever the system's C runtime does.
#pragma once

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

// Writes a formatted message to standard error, exactly as given (no line end is added).
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into `buffer` of `size` bytes, truncating and always terminating (snprintf's contract).
int formatText(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The message catalogue's form of a format; the library binds no text domain of its own, so this
// is the format itself unless the host program installed a catalogue.
__attribute__((format_arg(1))) inline const char* translated(const char* format) { return gettext(format); }

}  // namespace tidewire
