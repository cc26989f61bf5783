// A plain libpq round trip for the fixture test: connect, run one query, return its first value.
#include <jni.h>
#include <libpq-fe.h>

#include <string>

#include "com_velk_replication_testkit_LibpqProbe.h"

extern "C" JNIEXPORT jstring JNICALL Java_com_velk_replication_testkit_LibpqProbe_firstValue(JNIEnv* env,
                                                                                             jclass,
                                                                                             jstring conninfo,
                                                                                             jstring sql) {
    const char* info = env->GetStringUTFChars(conninfo, nullptr);
    const char* query = env->GetStringUTFChars(sql, nullptr);
    std::string value, error;
    PGconn* conn = PQconnectdb(info);
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, query);
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        else
            error = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    env->ReleaseStringUTFChars(sql, query);
    env->ReleaseStringUTFChars(conninfo, info);
    if (!error.empty()) {
        env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), error.c_str());
        return nullptr;
    }
    return env->NewStringUTF(value.c_str());
}

// What "psql -X -q -At -v ON_ERROR_STOP=1 -c SQL" prints, done with libpq in this process: every
// row of every result, its fields joined by '|' (SQL NULL as nothing), a line end after each row.
// The text crosses as UTF-8 bytes both ways. A failure (connection, or a result that is an error)
// throws IllegalStateException with libpq's message.
extern "C" JNIEXPORT jbyteArray JNICALL Java_com_velk_replication_testkit_LibpqProbe_psql(JNIEnv* env, jclass,
                                                                                           jbyteArray sql) {
    const jsize length = env->GetArrayLength(sql);
    std::string query(static_cast<std::size_t>(length), '\0');
    env->GetByteArrayRegion(sql, 0, length, reinterpret_cast<jbyte*>(&query[0]));
    std::string output, error;
    PGconn* conn = PQconnectdb("");
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else if (PQsendQuery(conn, query.c_str()) == 0) {
        error = PQerrorMessage(conn);
    } else {
        while (PGresult* result = PQgetResult(conn)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK) {
                for (int row = 0; row < PQntuples(result); ++row) {
                    for (int field = 0; field < PQnfields(result); ++field) {
                        if (field > 0) output += '|';
                        output += PQgetvalue(result, row, field);
                    }
                    output += '\n';
                }
            } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && error.empty()) {
                error = PQresultErrorMessage(result);
                if (error.empty()) error = PQresStatus(status);
            }
            PQclear(result);
        }
    }
    PQfinish(conn);
    if (!error.empty()) {
        env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), error.c_str());
        return nullptr;
    }
    jbyteArray bytes = env->NewByteArray(static_cast<jsize>(output.size()));
    if (bytes != nullptr) {
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(output.size()),
                                reinterpret_cast<const jbyte*>(output.data()));
    }
    return bytes;
}
