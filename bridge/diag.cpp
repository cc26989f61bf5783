// Standard error output through the port library's printf family.
#include "bridge/diag.h"

namespace tidewire {

void diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    pg_vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace tidewire
