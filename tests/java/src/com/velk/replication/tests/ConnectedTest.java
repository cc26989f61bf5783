package com.velk.replication.tests;

import com.velk.replication.backend.lpq.LTideWire;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/**
 * A test class whose every test has a connection of its own to the test cluster, made before the
 * test (and before the subclass's own set-up) and finished after it (and after the subclass's own
 * tear-down).
 */
abstract class ConnectedTest {
    long conn;

    @BeforeEach
    final void connectToTestCluster() {
        conn = Sql.connect(false);
    }

    @AfterEach
    final void finishConnection() {
        LTideWire.PQfinish(conn);
    }
}
