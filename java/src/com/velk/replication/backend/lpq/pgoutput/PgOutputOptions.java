package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The options of a pgoutput stream, checked against the server's version before anything is
 * sent, for {@link StreamContext#setPluginOptions}:
 *
 * <pre>{@code
 * PgOutputOptions options = PgOutputOptions.builder("orders_pub")
 *         .streaming(PgOutputOptions.Streaming.ON).messages(true)
 *         .build(LTideWire.PQserverVersion(conn));      // refuses what this server cannot take
 * options.applyTo(context);
 * }</pre>
 *
 * <table class="striped">
 * <caption>Options and the servers that take them</caption>
 * <thead><tr><th>Option</th><th>Builder</th><th>Server</th><th>Protocol version</th></tr></thead>
 * <tbody>
 * <tr><td>{@code proto_version}</td><td>{@link Builder#protoVersion}</td><td>1: 10; 2: 14; 3: 15;
 *     4: 16</td><td>by default the highest the server takes</td></tr>
 * <tr><td>{@code publication_names}</td><td>{@link #builder}</td><td>10</td><td>1</td></tr>
 * <tr><td>{@code binary}</td><td>{@link Builder#binary}</td><td>14</td><td>1</td></tr>
 * <tr><td>{@code messages}</td><td>{@link Builder#messages}</td><td>14</td><td>1</td></tr>
 * <tr><td>{@code streaming} on</td><td>{@link Builder#streaming}</td><td>14</td><td>2</td></tr>
 * <tr><td>{@code streaming} parallel</td><td>{@link Builder#streaming}</td><td>16</td><td>4</td></tr>
 * <tr><td>{@code two_phase}</td><td>{@link Builder#twoPhase}</td><td>15</td><td>3</td></tr>
 * <tr><td>{@code origin}</td><td>{@link Builder#origin}</td><td>16</td><td>1</td></tr>
 * </tbody>
 * </table>
 *
 * <p>An option the server's version does not know would end the run with
 * {@link StreamContext#END_COMMAND_REFUSED} ("22023", or "unrecognized pgoutput option"); the
 * builder refuses it at once with {@link IllegalArgumentException}, naming every option refused.
 */
public final class PgOutputOptions {
    /** What the {@code streaming} option asks for. */
    public enum Streaming {
        /** No streaming: a transaction is sent whole once it has committed. */
        OFF,
        /** A transaction larger than {@code logical_decoding_work_mem} is sent while in progress. */
        ON,
        /** As {@link #ON}, with blocks of several transactions interleaved and an abort's position. */
        PARALLEL
    }

    private final int protoVersion;
    private final List<String> publications;
    private final boolean binary;
    private final boolean messages;
    private final Streaming streaming;
    private final boolean twoPhase;
    private final String origin;

    private PgOutputOptions(int protoVersion, Builder builder) {
        this.protoVersion = protoVersion;
        this.publications = List.copyOf(builder.publications);
        this.binary = builder.binary;
        this.messages = builder.messages;
        this.streaming = builder.streaming;
        this.twoPhase = builder.twoPhase;
        this.origin = builder.origin;
    }

    /**
     * A builder for a stream of these publications.
     *
     * @param publications the publications' names, exactly as created (case kept); at least one
     * @return a builder with every other option off
     */
    public static Builder builder(String... publications) {
        return new Builder(publications);
    }

    /**
     * The highest protocol version that a server of this version takes.
     *
     * @param serverVersion the server's version number, as {@code PQserverVersion} gives it
     *     (150004 for 15.4)
     * @return 1 to 4, or 0 for a server older than 10, which has no pgoutput
     */
    public static int highestProtoVersion(int serverVersion) {
        if (serverVersion >= 160000) return 4;
        if (serverVersion >= 150000) return 3;
        if (serverVersion >= 140000) return 2;
        return serverVersion >= 100000 ? 1 : 0;
    }

    /**
     * The protocol version asked for.
     *
     * @return 1 to 4
     */
    public int protoVersion() {
        return protoVersion;
    }

    /**
     * The streaming asked for.
     *
     * @return {@link Streaming#OFF}, {@link Streaming#ON} or {@link Streaming#PARALLEL}
     */
    public Streaming streaming() {
        return streaming;
    }

    /**
     * The options as {@link StreamContext#setPluginOptions} takes them: name, value, name, value.
     *
     * @return a new array
     */
    public String[] toArray() {
        List<String> options = new ArrayList<>();
        add(options, "proto_version", Integer.toString(protoVersion));
        StringBuilder names = new StringBuilder();
        for (String publication : publications) {
            if (names.length() > 0) names.append(',');
            // The server splits the list as identifiers, folding unquoted ones to lower case.
            names.append('"').append(publication.replace("\"", "\"\"")).append('"');
        }
        add(options, "publication_names", names.toString());
        if (binary) add(options, "binary", "true");
        if (messages) add(options, "messages", "true");
        if (streaming != Streaming.OFF) add(options, "streaming", streaming == Streaming.PARALLEL ? "parallel" : "on");
        if (twoPhase) add(options, "two_phase", "true");
        if (origin != null) add(options, "origin", origin);
        return options.toArray(new String[0]);
    }

    /**
     * Sets these options as the context's further plugin options.
     *
     * @param context the context of the next run
     */
    public void applyTo(StreamContext context) {
        context.setPluginOptions(toArray());
    }

    private static void add(List<String> options, String name, String value) {
        options.add(name);
        options.add(value);
    }

    /** The options as they are sent. */
    @Override
    public String toString() {
        return String.join(" ", toArray());
    }

    /** Collects the options; {@link #build} checks them against a server's version. */
    public static final class Builder {
        private final List<String> publications = new ArrayList<>();
        private int protoVersion;
        private boolean binary;
        private boolean messages;
        private Streaming streaming = Streaming.OFF;
        private boolean twoPhase;
        private String origin;

        private Builder(String... names) {
            publications(names);
        }

        /**
         * Sets the publications, replacing those given before.
         *
         * @param names the publications' names, exactly as created; at least one
         * @return this builder
         */
        public Builder publications(String... names) {
            publications.clear();
            for (String name : names) {
                if (name == null || name.isEmpty()) throw new IllegalArgumentException("a publication name is empty");
                publications.add(name);
            }
            return this;
        }

        /**
         * Asks for this protocol version rather than the highest the server takes.
         *
         * @param version 1 to 4
         * @return this builder
         */
        public Builder protoVersion(int version) {
            if (version < 1 || version > 4) throw new IllegalArgumentException("pgoutput has protocol versions 1 to 4, not " + version);
            this.protoVersion = version;
            return this;
        }

        /**
         * Asks for values in their types' binary form ({@code 'b'}) where the type has one.
         *
         * @param on whether to ask
         * @return this builder
         */
        public Builder binary(boolean on) {
            this.binary = on;
            return this;
        }

        /**
         * Asks for the messages of {@code pg_logical_emit_message}.
         *
         * @param on whether to ask
         * @return this builder
         */
        public Builder messages(boolean on) {
            this.messages = on;
            return this;
        }

        /**
         * Asks for large transactions while they are in progress.
         *
         * @param mode {@link Streaming#OFF}, {@link Streaming#ON} or {@link Streaming#PARALLEL}
         * @return this builder
         */
        public Builder streaming(Streaming mode) {
            if (mode == null) throw new NullPointerException("mode");
            this.streaming = mode;
            return this;
        }

        /**
         * Asks for prepared transactions at their PREPARE (Begin Prepare ... Prepare, then Commit
         * Prepared or Rollback Prepared) rather than whole at their COMMIT PREPARED.
         *
         * @param on whether to ask
         * @return this builder
         */
        public Builder twoPhase(boolean on) {
            this.twoPhase = on;
            return this;
        }

        /**
         * Asks for the transactions of this origin only: {@code "none"} (those that did not come
         * through replication from another server) or {@code "any"}.
         *
         * @param which {@code "none"} or {@code "any"}, or null for the server's default
         * @return this builder
         */
        public Builder origin(String which) {
            if (which != null && !which.equalsIgnoreCase("none") && !which.equalsIgnoreCase("any")) {
                throw new IllegalArgumentException("origin is \"none\" or \"any\", not \"" + which + "\"");
            }
            this.origin = which == null ? null : which.toLowerCase(Locale.ROOT);
            return this;
        }

        /**
         * The options for a server of this version.
         *
         * @param serverVersion the server's version number, as {@code PQserverVersion} gives it
         * @return the options
         * @throws IllegalArgumentException naming each option the server cannot take, or when
         *     no publication is given
         */
        public PgOutputOptions build(int serverVersion) {
            int highest = highestProtoVersion(serverVersion);
            int version = protoVersion == 0 ? Math.max(highest, 1) : protoVersion;
            List<String> refused = new ArrayList<>();
            if (publications.isEmpty()) refused.add("publication_names: at least one publication is needed");
            if (highest == 0) refused.add("pgoutput: the server (" + serverVersion + ") has none before PostgreSQL 10");
            if (version > highest) {
                refused.add("proto_version " + version + ": this server takes 1 to " + highest);
            }
            requireServer(refused, binary, serverVersion, 140000, "binary");
            requireServer(refused, messages, serverVersion, 140000, "messages");
            if (streaming == Streaming.ON) {
                requireServer(refused, true, serverVersion, 140000, "streaming on");
                requireProtocol(refused, version, 2, "streaming on");
            } else if (streaming == Streaming.PARALLEL) {
                requireServer(refused, true, serverVersion, 160000, "streaming parallel");
                requireProtocol(refused, version, 4, "streaming parallel");
            }
            if (twoPhase) {
                requireServer(refused, true, serverVersion, 150000, "two_phase");
                requireProtocol(refused, version, 3, "two_phase");
            }
            requireServer(refused, origin != null, serverVersion, 160000, "origin");
            if (!refused.isEmpty()) {
                throw new IllegalArgumentException("pgoutput options refused for server " + serverVersion + ": "
                        + String.join("; ", refused));
            }
            return new PgOutputOptions(version, this);
        }

        /**
         * The options for the server of a connection.
         *
         * @param conn a connection handle, open
         * @return the options
         * @throws IllegalArgumentException as {@link #build(int)}, and when the connection has no
         *     server version (not open)
         */
        public PgOutputOptions buildFor(long conn) {
            int version = LTideWire.PQserverVersion(conn);
            if (version == 0) throw new IllegalArgumentException("the connection is not open: no server version");
            return build(version);
        }

        private static void requireServer(List<String> refused, boolean asked, int serverVersion, int least, String option) {
            if (asked && serverVersion < least) {
                refused.add(option + ": needs PostgreSQL " + least / 10000 + " or newer");
            }
        }

        private static void requireProtocol(List<String> refused, int version, int least, String option) {
            if (version < least) refused.add(option + ": needs proto_version " + least + " or higher, not " + version);
        }
    }
}
