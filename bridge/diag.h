// Diagnostic lines on standard error. Every message of the library is formatted by the printf
// family of PostgreSQL's port library, so that formats behave the same on every platform.
#pragma once

#include <libintl.h>

#include <cstdarg>
#include <cstdio>

extern "C" {
// From PostgreSQL's port library (libpgport), which ships no header usable outside the server.
int pg_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int pg_vfprintf(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int pg_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

namespace tidewire {

// Writes a formatted message to standard error, exactly as given (no line end is added).
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The message catalogue's form of a format; the library binds no text domain of its own, so this
// is the format itself unless the host program installed a catalogue.
__attribute__((format_arg(1))) inline const char* translated(const char* format) { return gettext(format); }

}  // namespace tidewire
