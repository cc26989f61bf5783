// The string copies that the record setters made. A string field of a record may hold a copy
// made by a setter, or a string that libpq owns (the records of PQconndefaults, PQconninfoParse
// and PQconninfo point into libpq's static tables or into the inside of one allocation, and a
// notification's texts lie inside its own block). A setter frees the string it replaces only when
// it is one of its own copies; anything else is left to its owner.
#pragma once

#include <libpq-fe.h>

namespace tidewire {

// Frees an option list with PQconninfoFree, and with it the setters' copies that the list holds:
// PQconninfoFree frees every `val`, and the copies in the other fields are freed here. Each is
// forgotten first, so the record of copies never names memory that has gone back to the heap.
void freeOptionList(PQconninfoOption* options) noexcept;

}  // namespace tidewire
