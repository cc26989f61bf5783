package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.velk.replication.testkit.LibpqProbe;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import org.junit.jupiter.api.Test;

/** The throwaway cluster answers, as the streaming tests need it: logical WAL and replication. */
@StartsLinuxPrograms
class DatabaseFixtureTest {
    @Test
    void clusterIsReadyForLogicalReplication() {
        String conninfo = TestDatabase.conninfo();
        assertEquals("logical", LibpqProbe.firstValue(conninfo, "SHOW wal_level"));
        assertEquals("t", LibpqProbe.firstValue(conninfo,
                "SELECT rolreplication FROM pg_roles WHERE rolname = current_user"));
        // A replication connection accepts replication commands.
        assertEquals(TestDatabase.psql("SELECT system_identifier FROM pg_control_system()"),
                LibpqProbe.firstValue(conninfo + " replication=database", "IDENTIFY_SYSTEM"));
    }
}
