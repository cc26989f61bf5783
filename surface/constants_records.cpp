// Constant getters and record accessors: make, read, write and free the libpq records that the
// forwarding entry points take (PGnotify, PQprintOpt, PQconninfoOption, PQArgBlock and its union,
// PGresAttDesc). A string field of a record made here holds either null or a private heap copy
// that belongs to the field; destructors free the record block only.
#include <libpq-fe.h>

#include "bridge/export.h"
#include "bridge/text.h"

TIDEWIRE_ENTRY(jint, PG_1COPYRES_1ATTRS_1get)(JNIEnv*, jclass) { return PG_COPYRES_ATTRS; }
