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
