/* The benchmark's plain libpq peer: a logical replication reader in C with nothing around it, the
 * loop every libpq client writes (take what is buffered, else wait on the socket, then read).
 * Not part of tidewire.
 *
 *   libpq_stream --slot SLOT --changes N [--plugin test_decoding|wal2json] [--latency]
 *   libpq_stream --stdin --changes N           (lines of pg_recvlogical's output on stdin)
 *
 * The libpq environment variables name the server; the connection is opened with
 * replication=database. It counts the INSERT changes of table bench_rows (bench_latency with
 * --latency) and stops at the N-th. It sends a standby status update every 10 seconds, as every
 * other client here does. Prints "RESULT wall_seconds cpu_seconds inserts lines" (CPU: the whole
 * process, from just before START_REPLICATION). With --latency or --stdin each change's latency is
 * the time of its arrival less the microsecond time stamp in the row, and it prints
 * "LATENCY count p50_ms p99_ms max_ms" instead. */
#define _GNU_SOURCE
#include <libpq-fe.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#define EPOCH_2000_US 946684800000000LL

static const char *insert_prefix = "table public.bench_rows: INSERT: ";
static const char *latency_prefix = "table public.bench_latency: INSERT: ";

static double now_seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int64_t wall_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

static void put64(char *at, uint64_t value) {
    for (int i = 7; i >= 0; i--) {
        at[i] = (char)(value & 0xFF);
        value >>= 8;
    }
}

static uint64_t get64(const char *at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) value = (value << 8) | (unsigned char)at[i];
    return value;
}

static int send_status(PGconn *conn, uint64_t lsn) {
    char message[34];
    message[0] = 'r';
    put64(message + 1, lsn);
    put64(message + 9, lsn);
    put64(message + 17, 0);
    put64(message + 25, (uint64_t)(wall_us() - EPOCH_2000_US));
    message[33] = 0;
    return PQputCopyData(conn, message, sizeof message) > 0 && PQflush(conn) == 0;
}

static int64_t *latencies;
static long latency_count;

static int compare64(const void *a, const void *b) {
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

/* Counts one change; returns 1 at the N-th INSERT. */
static long inserts, lines, wanted;
static int latency_mode, json;
static int count_change(const char *text, size_t length) {
    lines++;
    if (latency_mode) {
        if (strncmp(text, latency_prefix, strlen(latency_prefix)) != 0) return 0;
        const char *stamp = strstr(text, "t[bigint]:");
        if (stamp != NULL) latencies[latency_count++] = wall_us() - strtoll(stamp + 10, NULL, 10);
        return ++inserts >= wanted;
    }
    if (json) {
        /* wal2json's default format: one message per transaction, one "kind":"insert" per row. */
        const char *p = text, *end = text + length;
        while ((p = memmem(p, (size_t)(end - p), "\"kind\":\"insert\"", 15)) != NULL) {
            inserts++;
            p += 15;
        }
        return inserts >= wanted;
    }
    if (strncmp(text, insert_prefix, strlen(insert_prefix)) != 0) return 0;
    return ++inserts >= wanted;
}

static void report_latency(void) {
    qsort(latencies, (size_t)latency_count, sizeof *latencies, compare64);
    if (latency_count == 0) {
        printf("LATENCY 0 0 0 0\n");
        return;
    }
    printf("LATENCY %ld %.3f %.3f %.3f\n", latency_count, latencies[latency_count / 2] / 1000.0,
           latencies[(latency_count * 99) / 100] / 1000.0, latencies[latency_count - 1] / 1000.0);
}

static int read_stdin(void) {
    char *line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) > 0) {
        if (count_change(line, (size_t)length)) break;
    }
    free(line);
    report_latency();
    return inserts >= wanted ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *slot = NULL;
    int from_stdin = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--slot") == 0 && i + 1 < argc) slot = argv[++i];
        else if (strcmp(argv[i], "--changes") == 0 && i + 1 < argc) wanted = atol(argv[++i]);
        else if (strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) json = strcmp(argv[++i], "wal2json") == 0;
        else if (strcmp(argv[i], "--latency") == 0) latency_mode = 1;
        else if (strcmp(argv[i], "--stdin") == 0) from_stdin = latency_mode = 1;
        else {
            fprintf(stderr, "usage: libpq_stream --slot SLOT --changes N [--plugin P] [--latency] | --stdin --changes N\n");
            return 2;
        }
    }
    if (wanted <= 0 || (slot == NULL && !from_stdin)) {
        fprintf(stderr, "libpq_stream: --changes and --slot (or --stdin) are required\n");
        return 2;
    }
    if (latency_mode) latencies = calloc((size_t)wanted, sizeof *latencies);
    if (from_stdin) return read_stdin();

    PGconn *conn = PQconnectdb("replication=database");
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "libpq_stream: %s", PQerrorMessage(conn));
        return 1;
    }
    char command[256];
    snprintf(command, sizeof command, "START_REPLICATION SLOT \"%s\" LOGICAL 0/0", slot);
    double start_wall = now_seconds(CLOCK_MONOTONIC), start_cpu = cpu_seconds();
    PGresult *result = PQexec(conn, command);
    if (PQresultStatus(result) != PGRES_COPY_BOTH) {
        fprintf(stderr, "libpq_stream: %s", PQerrorMessage(conn));
        return 1;
    }
    PQclear(result);

    uint64_t written = 0;
    double last_status = now_seconds(CLOCK_MONOTONIC);
    double stop_wall = 0, stop_cpu = 0;
    int done = 0;
    while (!done) {
        if (now_seconds(CLOCK_MONOTONIC) - last_status >= 10) {
            if (!send_status(conn, written)) break;
            last_status = now_seconds(CLOCK_MONOTONIC);
        }
        char *buffer = NULL;
        int length = PQgetCopyData(conn, &buffer, 1);
        if (length == 0) {
            struct pollfd entry = {PQsocket(conn), POLLIN, 0};
            if (poll(&entry, 1, 1000) > 0 && PQconsumeInput(conn) == 0) break;
            continue;
        }
        if (length < 0) break;
        if (buffer[0] == 'w' && length > 25) {
            uint64_t start = get64(buffer + 1);
            if (start > written) written = start;
            if (count_change(buffer + 25, (size_t)length - 25)) {
                stop_wall = now_seconds(CLOCK_MONOTONIC);
                stop_cpu = cpu_seconds();
                done = 1;
            }
        } else if (buffer[0] == 'k' && length >= 18) {
            uint64_t end = get64(buffer + 1);
            if (end > written) written = end;
            if (buffer[17] && !send_status(conn, written)) done = 1;
        }
        PQfreemem(buffer);
    }
    PQfinish(conn);
    if (inserts < wanted) {
        fprintf(stderr, "libpq_stream: only %ld of %ld INSERT changes arrived (%ld lines)\n", inserts, wanted, lines);
        return 1;
    }
    if (latency_mode) report_latency();
    else printf("RESULT %.6f %.6f %ld %ld\n", stop_wall - start_wall, stop_cpu - start_cpu, inserts, lines);
    return 0;
}
