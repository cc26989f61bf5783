#!/usr/bin/env bash
# The arm64 JVM of scripts/fetch-linux-aarch64-deps.sh, run under qemu-user; takes java's
# arguments:
#
#   java-under-qemu.sh [JVM OPTIONS] CLASS [ARGS...]
#
# TIDEWIRE_AARCH64_DEPS names the folder. qemu-aarch64-static takes the arm64 libraries from its
# root (-L); no binfmt registration is made, so the kernel cannot start an arm64 program. The JVM
# therefore starts programs with vfork and exec, not through its own arm64 jspawnhelper; the
# programs it starts are this machine's (psql, nm, this script for another JVM). Under the tests it
# starts none itself: qemu-user makes a vfork a fork of the whole emulator, whose child can
# deadlock before exec, so run-java-tests.sh has a host JVM start them (the test kit's
# HostLauncher).
set -euo pipefail
deps=${TIDEWIRE_AARCH64_DEPS:?TIDEWIRE_AARCH64_DEPS names no folder}
root=$deps/root
java=$root/usr/lib/jvm/java-17-openjdk-arm64/bin/java
[ -f "$deps/.complete" ] && [ -x "$java" ] ||
    { echo "java-under-qemu: no arm64 JVM in $deps (scripts/fetch-linux-aarch64-deps.sh)" >&2; exit 1; }
# The arm64 OpenSSL that libpq loads probes the processor's features by catching SIGILL, which
# changes that handler behind the JVM's back while -Xcheck:jni watches it ("SIGILL handler
# modified!" on the JVM's output); told the features instead, it probes nothing.
export OPENSSL_armcap=${OPENSSL_armcap:-0}
exec qemu-aarch64-static -L "$root" "$java" -Djdk.lang.Process.launchMechanism=VFORK "$@"
