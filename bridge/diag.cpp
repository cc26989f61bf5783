// Standard error output: through the port library's printf family, or on Windows formatted here
// and handed to the system in one write.
#include "bridge/diag.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#endif

namespace tidewire {

#ifdef _WIN32
namespace {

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

}  // namespace
#endif

void diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    char small[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        writeToStandardError(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        char* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
        if (large != nullptr) {
            std::vsnprintf(large, static_cast<std::size_t>(length) + 1, format, again);
            writeToStandardError(large, static_cast<std::size_t>(length));
            std::free(large);
        }
    }
    va_end(again);
#else
    pg_vfprintf(stderr, format, args);
#endif
    va_end(args);
}

int formatText(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    const int length = std::vsnprintf(buffer, size, format, args);
#else
    const int length = pg_vsnprintf(buffer, size, format, args);
#endif
    va_end(args);
    return length;
}

}  // namespace tidewire
