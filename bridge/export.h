// Declarations every entry point source includes: JNI itself and the header that javac -h
// generates from LTideWire, so each definition is checked against its Java declaration.
#pragma once

#include <jni.h>

#include "com_velk_replication_backend_lpq_LTideWire.h"

// Opens the definition of an entry point of LTideWire. `name` is the JNI short name of the Java
// method, with each '_' of the Java name written "_1" (lo_open is lo_1open).
#define TIDEWIRE_ENTRY(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_velk_replication_backend_lpq_LTideWire_##name
