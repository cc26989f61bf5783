package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.Lsn;
import com.velk.replication.backend.lpq.pgoutput.PgOutputDecoder;
import com.velk.replication.backend.lpq.pgoutput.PgOutputException;
import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage;
import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Relation;
import com.velk.replication.backend.lpq.pgoutput.PgOutputOptions;
import com.velk.replication.backend.lpq.pgoutput.TransactionAssembler;
import com.velk.replication.backend.lpq.pgoutput.TupleData;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The pgoutput decoder, the options' checks and the assembler on messages built here byte by
 * byte: every message type's fields, a table of malformed messages that each raise the decoder's
 * exception at the field that fails, positions as text, and the transactions the assembler puts
 * together from streamed and prepared ones. Real servers' messages are PgOutputTest's.
 */
class PgOutputDecoderTest {
    /** A pgoutput message written field by field, big-endian. */
    static final class Message {
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Message(char type) {
            out.write(type);
        }

        Message int8(int value) {
            out.write(value);
            return this;
        }

        Message int16(int value) {
            return int8(value >> 8).int8(value);
        }

        Message int32(int value) {
            return int16(value >> 16).int16(value);
        }

        Message int64(long value) {
            return int32((int) (value >> 32)).int32((int) value);
        }

        Message string(String text) {
            out.writeBytes(text.getBytes(StandardCharsets.UTF_8));
            return int8(0);
        }

        Message raw(byte... bytes) {
            out.writeBytes(bytes);
            return this;
        }

        Message text(String value) {
            byte[] bytes = value.getBytes(StandardCharsets.UTF_8);
            return int8('t').int32(bytes.length).raw(bytes);
        }

        byte[] bytes() {
            return out.toByteArray();
        }
    }

    static final int OID = 16_384;

    /** Relation 16384 public.items (id int4 key, body text, note text), replica identity default. */
    static Message relation() {
        return new Message('R').int32(OID).string("public").string("items").int8('d').int16(3)
                .int8(1).string("id").int32(23).int32(-1)
                .int8(0).string("body").int32(25).int32(-1)
                .int8(0).string("note").int32(25).int32(-1);
    }

    static ByteBuffer buffer(byte[] bytes) {
        return ByteBuffer.wrap(bytes).asReadOnlyBuffer();
    }

    static PgOutputDecoder decoderWithRelation() {
        PgOutputDecoder decoder = new PgOutputDecoder();
        decoder.decode(buffer(relation().bytes()));
        return decoder;
    }

    // --- Every message type ---------------------------------------------------------------------

    @Test
    void decodesTheFieldsOfEveryMessageType() {
        PgOutputDecoder decoder = new PgOutputDecoder();
        long time = 789_012_345_678_901L;
        assertEquals(new PgOutputMessage.Begin(0x16B374D848L, time, 735),
                decoder.decode(buffer(new Message('B').int64(0x16B374D848L).int64(time).int32(735).bytes())));
        assertEquals(new PgOutputMessage.Commit(0x100, 0x180, time),
                decoder.decode(buffer(new Message('C').int8(0).int64(0x100).int64(0x180).int64(time).bytes())));
        assertEquals(new PgOutputMessage.Origin(0xABCDEFL, "upstream"),
                decoder.decode(buffer(new Message('O').int64(0xABCDEFL).string("upstream").bytes())));
        Relation relation = (Relation) decoder.decode(buffer(relation().bytes()));
        assertEquals(new Relation(OID, "public", "items", 'd', List.of(new Relation.Column(true, "id", 23, -1),
                new Relation.Column(false, "body", 25, -1), new Relation.Column(false, "note", 25, -1)), 0), relation);
        assertSame(relation, decoder.relation(OID));
        assertEquals(1, relation.columnIndex("body"));
        assertEquals(new PgOutputMessage.Type(70_000, "public", "mood", 0),
                decoder.decode(buffer(new Message('Y').int32(70_000).string("public").string("mood").bytes())));

        PgOutputMessage.Insert insert = (PgOutputMessage.Insert) decoder.decode(buffer(new Message('I').int32(OID)
                .int8('N').int16(3).text("7").text("Gr\u00fc\u00dfe \uD83D\uDE00").int8('n').bytes()));
        assertSame(relation, insert.relation());
        assertEquals(3, insert.newTuple().size());
        assertEquals("Gr\u00fc\u00dfe \uD83D\uDE00", insert.newTuple().text(1));
        assertTrue(insert.newTuple().isNull(2));
        assertFalse(insert.newTuple().isKey());

        PgOutputMessage.Update update = (PgOutputMessage.Update) decoder.decode(buffer(new Message('U').int32(OID)
                .int8('K').int16(3).text("7").int8('n').int8('n')
                .int8('N').int16(3).text("8").int8('u').int8('b').int32(2).raw((byte) 0, (byte) 0xFF).bytes()));
        assertTrue(update.oldTuple().isKey());
        assertEquals("7", update.oldTuple().text(0));
        assertEquals(TupleData.UNCHANGED_TOAST, update.newTuple().kind(1));
        assertNull(update.newTuple().text(1));
        assertNull(update.newTuple().bytes(1));
        assertArrayEquals(new byte[] {0, (byte) 0xFF}, update.newTuple().bytes(2));
        assertThrows(IllegalStateException.class, () -> update.newTuple().text(2));
        assertThrows(IndexOutOfBoundsException.class, () -> update.newTuple().kind(3));

        PgOutputMessage.Update withoutOld = (PgOutputMessage.Update) decoder.decode(buffer(new Message('U')
                .int32(OID).int8('N').int16(1).text("9").bytes()));
        assertNull(withoutOld.oldTuple());
        PgOutputMessage.Update wholeOld = (PgOutputMessage.Update) decoder.decode(buffer(new Message('U')
                .int32(OID).int8('O').int16(1).text("9").int8('N').int16(1).text("10").bytes()));
        assertFalse(wholeOld.oldTuple().isKey());
        PgOutputMessage.Delete delete = (PgOutputMessage.Delete) decoder.decode(buffer(new Message('D')
                .int32(OID).int8('O').int16(1).text("9").bytes()));
        assertEquals("9", delete.oldTuple().text(0));

        assertEquals(new PgOutputMessage.Truncate(List.of(relation, relation), true, true, 0), decoder.decode(buffer(
                new Message('T').int32(2).int8(3).int32(OID).int32(OID).bytes())));
        assertEquals(new PgOutputMessage.LogicalMessage(true, 0x200, "prefix", new byte[] {0, 1}, 0),
                decoder.decode(buffer(new Message('M').int8(1).int64(0x200).string("prefix").int32(2).raw((byte) 0, (byte) 1)
                        .bytes())));

        // A streamed block: its changes carry their (sub)transaction's id.
        assertEquals(new PgOutputMessage.StreamStart(900, true),
                decoder.decode(buffer(new Message('S').int32(900).int8(1).bytes())));
        assertTrue(decoder.inStreamedBlock());
        PgOutputMessage.Insert streamed = (PgOutputMessage.Insert) decoder.decode(buffer(new Message('I').int32(901)
                .int32(OID).int8('N').int16(1).text("1").bytes()));
        assertEquals(901, streamed.xid());
        assertEquals(new PgOutputMessage.StreamStop(), decoder.decode(buffer(new Message('E').bytes())));
        assertFalse(decoder.inStreamedBlock());
        assertEquals(new PgOutputMessage.StreamCommit(900, 0x300, 0x380, time),
                decoder.decode(buffer(new Message('c').int32(900).int8(0).int64(0x300).int64(0x380).int64(time).bytes())));
        assertEquals(new PgOutputMessage.StreamAbort(900, 901, 0, 0),
                decoder.decode(buffer(new Message('A').int32(900).int32(901).bytes())));
        assertEquals(new PgOutputMessage.StreamAbort(900, 901, 0x400, time),
                decoder.decode(buffer(new Message('A').int32(900).int32(901).int64(0x400).int64(time).bytes())));

        assertEquals(new PgOutputMessage.BeginPrepare(0x500, 0x580, time, 902, "gid-1"), decoder.decode(buffer(
                new Message('b').int64(0x500).int64(0x580).int64(time).int32(902).string("gid-1").bytes())));
        assertEquals(new PgOutputMessage.Prepare(0x500, 0x580, time, 902, "gid-1"), decoder.decode(buffer(
                new Message('P').int8(0).int64(0x500).int64(0x580).int64(time).int32(902).string("gid-1").bytes())));
        assertEquals(new PgOutputMessage.CommitPrepared(0x600, 0x680, time, 902, "gid-1"), decoder.decode(buffer(
                new Message('K').int8(0).int64(0x600).int64(0x680).int64(time).int32(902).string("gid-1").bytes())));
        assertEquals(new PgOutputMessage.RollbackPrepared(0x580, 0x700, time, time + 1, 903, "gid-2"),
                decoder.decode(buffer(new Message('r').int8(0).int64(0x580).int64(0x700).int64(time).int64(time + 1)
                        .int32(903).string("gid-2").bytes())));
        assertEquals(new PgOutputMessage.StreamPrepare(0x800, 0x880, time, 904, "gid-3"), decoder.decode(buffer(
                new Message('p').int8(0).int64(0x800).int64(0x880).int64(time).int32(904).string("gid-3").bytes())));
    }

    @Test
    void messagesPrintPositionsTimesAndIdsAsTheServerDoes() {
        PgOutputMessage begin = new PgOutputDecoder().decode(buffer(
                new Message('B').int64(0x16B374D848L).int64(0).int32(-2).bytes()));
        assertEquals("Begin[finalLsn=16/B374D848, commitTime=2000-01-01T00:00:00Z, xid=4294967294]", begin.toString());
        assertEquals("StreamAbort[xid=5, subXid=6, abortLsn=0/0, abortTime=2000-01-01T00:00:00Z]",
                new PgOutputMessage.StreamAbort(5, 6, 0, 0).toString());
    }

    @Test
    void decodingLeavesTheBufferAsItWas() {
        byte[] bytes = new Message('B').int64(1).int64(2).int32(3).bytes();
        byte[] framed = new byte[bytes.length + 4];
        System.arraycopy(bytes, 0, framed, 2, bytes.length);
        ByteBuffer buffer = ByteBuffer.wrap(framed, 2, bytes.length);
        assertEquals(new PgOutputMessage.Begin(1, 2, 3), new PgOutputDecoder().decode(buffer));
        assertEquals(2, buffer.position());
        assertEquals(2 + bytes.length, buffer.limit());
    }

    @Test
    void protocolTimesBecomeInstants() {
        assertEquals(Instant.parse("2000-01-01T00:00:00Z"), PgOutputMessage.toInstant(0));
        assertEquals(Instant.parse("2027-01-03T10:31:00.123456Z"), PgOutputMessage.toInstant(
                (Instant.parse("2027-01-03T10:31:00Z").getEpochSecond() - PgOutputMessage.PROTOCOL_EPOCH_SECONDS)
                        * 1_000_000L + 123_456));
        assertEquals(Instant.parse("1999-12-31T23:59:59.999999Z"), PgOutputMessage.toInstant(-1));
    }

    // --- Malformed messages ---------------------------------------------------------------------

    /** A malformed message, the state it meets, and the type and offset its exception must name. */
    record Malformed(String name, Consumer<PgOutputDecoder> before, byte[] bytes, char type, int offset) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Consumer<PgOutputDecoder> known() {
        return decoder -> decoder.decode(buffer(relation().bytes()));
    }

    static Consumer<PgOutputDecoder> nothing() {
        return decoder -> {};
    }

    static Stream<Malformed> malformed() {
        return Stream.of(
                new Malformed("empty", nothing(), new byte[0], PgOutputException.NO_TYPE, 0),
                new Malformed("unknown type", nothing(), new Message('Z').int32(1).bytes(), 'Z', 0),
                new Malformed("Begin cut in its transaction id", nothing(),
                        Arrays.copyOf(new Message('B').int64(1).int64(2).int32(3).bytes(), 19), 'B', 17),
                new Malformed("Begin with a byte left over", nothing(),
                        new Message('B').int64(1).int64(2).int32(3).int8(0).bytes(), 'B', 21),
                new Malformed("Commit without its time", nothing(),
                        new Message('C').int8(0).int64(1).int64(2).bytes(), 'C', 18),
                new Malformed("Origin name without its zero", nothing(),
                        new Message('O').int64(1).raw("name".getBytes(StandardCharsets.US_ASCII)).bytes(), 'O', 9),
                new Malformed("Relation with an unknown replica identity", nothing(),
                        new Message('R').int32(OID).string("public").string("items").int8('x').int16(0).bytes(), 'R', 18),
                new Malformed("Relation with more columns than it holds", nothing(),
                        new Message('R').int32(OID).string("s").string("t").int8('d').int16(2)
                                .int8(0).string("a").int32(23).int32(-1).bytes(), 'R', 23),
                new Malformed("Relation with a negative column count", nothing(),
                        new Message('R').int32(OID).string("s").string("t").int8('d').int16(-1).bytes(), 'R', 10),
                new Malformed("Insert of a relation never described", nothing(),
                        new Message('I').int32(OID).int8('N').int16(1).int8('n').bytes(), 'I', 1),
                new Malformed("Insert without its new tuple marker", known(),
                        new Message('I').int32(OID).int8('X').int16(1).int8('n').bytes(), 'I', 5),
                new Malformed("Insert with an unknown column kind", known(),
                        new Message('I').int32(OID).int8('N').int16(2).int8('n').int8('q').bytes(), 'I', 9),
                new Malformed("Insert whose value runs past the end", known(),
                        new Message('I').int32(OID).int8('N').int16(1).int8('t').int32(1000).raw((byte) 'a').bytes(), 'I', 13),
                new Malformed("Insert with a negative value length", known(),
                        new Message('I').int32(OID).int8('N').int16(1).int8('t').int32(-5).bytes(), 'I', 13),
                new Malformed("Insert with a huge value length", known(),
                        new Message('I').int32(OID).int8('N').int16(1).int8('b').int32(Integer.MAX_VALUE).bytes(), 'I', 13),
                new Malformed("Insert counting more columns than it has bytes", known(),
                        new Message('I').int32(OID).int8('N').int16(1000).int8('n').bytes(), 'I', 6),
                new Malformed("Insert with fewer columns than it counts", known(),
                        new Message('I').int32(OID).int8('N').int16(3).text("1").bytes(), 'I', 14),
                new Malformed("Insert with more columns than its relation", known(),
                        new Message('I').int32(OID).int8('N').int16(4).int8('n').int8('n').int8('n').int8('n').bytes(), 'I', 6),
                new Malformed("Insert with a byte left over", known(),
                        new Message('I').int32(OID).int8('N').int16(1).int8('n').int8(0).bytes(), 'I', 9),
                new Malformed("Update whose old key has no new tuple", known(),
                        new Message('U').int32(OID).int8('K').int16(1).text("1").bytes(), 'U', 14),
                new Malformed("Update with two old tuples", known(),
                        new Message('U').int32(OID).int8('K').int16(1).int8('n').int8('O').int16(1).int8('n').bytes(), 'U', 9),
                new Malformed("Delete with a new tuple", known(),
                        new Message('D').int32(OID).int8('N').int16(1).int8('n').bytes(), 'D', 5),
                new Malformed("Truncate of a relation never described", known(),
                        new Message('T').int32(2).int8(0).int32(OID).int32(OID + 1).bytes(), 'T', 10),
                new Malformed("Truncate with more relations than it holds", known(),
                        new Message('T').int32(3).int8(0).int32(OID).bytes(), 'T', 10),
                new Malformed("Message whose content runs past the end", nothing(),
                        new Message('M').int8(1).int64(1).string("p").int32(10).raw((byte) 1).bytes(), 'M', 16),
                new Malformed("Stream Stop outside a block", nothing(), new Message('E').bytes(), 'E', 0),
                new Malformed("Stream Start inside a block", decoder -> decoder.decode(buffer(
                        new Message('S').int32(5).int8(1).bytes())), new Message('S').int32(6).int8(0).bytes(), 'S', 0),
                new Malformed("streamed Insert without its transaction id", decoder -> {
                    known().accept(decoder);
                    decoder.decode(buffer(new Message('S').int32(5).int8(1).bytes()));
                }, new Message('I').int32(OID).int8('N').int16(1).int8('n').bytes(), 'I', 5),
                new Malformed("Stream Abort with half its abort position", nothing(),
                        new Message('A').int32(5).int32(6).int32(0).bytes(), 'A', 9),
                new Malformed("Prepare without its global identifier's zero", nothing(),
                        Arrays.copyOf(new Message('P').int8(0).int64(1).int64(2).int64(3).int32(4).string("g").bytes(), 31),
                        'P', 30),
                new Malformed("Rollback Prepared cut in its times", nothing(),
                        new Message('r').int8(0).int64(1).int64(2).int64(3).int32(4).bytes(), 'r', 26));
    }

    @ParameterizedTest
    @MethodSource("malformed")
    void malformedMessagesRaiseTheDecodersException(Malformed malformed) {
        PgOutputDecoder decoder = new PgOutputDecoder();
        malformed.before().accept(decoder);
        Relation relationBefore = decoder.relation(OID);
        boolean inBlockBefore = decoder.inStreamedBlock();
        PgOutputException e = assertThrows(PgOutputException.class, () -> decoder.decode(buffer(malformed.bytes())));
        assertEquals(malformed.type(), e.messageType(), e.getMessage());
        assertEquals(malformed.offset(), e.offset(), e.getMessage());
        assertTrue(e.getMessage().contains("at offset " + malformed.offset()), e.getMessage());
        assertTrue(e.getMessage().contains(malformed.type() == PgOutputException.NO_TYPE ? "0 bytes"
                : "('" + malformed.type() + "')"), e.getMessage());
        // Nothing of a failed message is kept.
        assertSame(relationBefore, decoder.relation(OID));
        assertEquals(inBlockBefore, decoder.inStreamedBlock());
    }

    @Test
    void aRelationThatFailsLeavesTheOldOneInPlace() {
        PgOutputDecoder decoder = decoderWithRelation();
        Relation old = decoder.relation(OID);
        byte[] replacement = new Message('R').int32(OID).string("public").string("items").int8('f').int16(1)
                .int8(1).string("id").int32(23).int32(-1).bytes();
        for (int length = 0; length < replacement.length; length++) {
            byte[] cut = Arrays.copyOf(replacement, length);
            assertThrows(PgOutputException.class, () -> decoder.decode(buffer(cut)), "cut at " + length);
            assertSame(old, decoder.relation(OID));
        }
        assertEquals('f', ((Relation) decoder.decode(buffer(replacement))).replicaIdentity());
        assertEquals('f', decoder.relation(OID).replicaIdentity());
    }

    // --- Positions ------------------------------------------------------------------------------

    static Stream<Arguments> positions() {
        return Stream.of(Arguments.of("0/0", 0L, "0/0"), Arguments.of("16/B374D848", 0x16B374D848L, "16/B374D848"),
                Arguments.of("0/0175ED28", 0x175ED28L, "0/175ED28"), Arguments.of("ff/a", 0xFF0000000AL, "FF/A"),
                Arguments.of("FFFFFFFF/FFFFFFFF", -1L, "FFFFFFFF/FFFFFFFF"),
                Arguments.of("80000000/0", Long.MIN_VALUE, "80000000/0"));
    }

    @ParameterizedTest
    @MethodSource("positions")
    void positionsParseAndPrint(String text, long value, String printed) {
        Lsn lsn = Lsn.parse(text);
        assertEquals(value, lsn.asLong());
        assertEquals(printed, lsn.toString());
        assertEquals(printed, Lsn.format(value));
        assertEquals(lsn, Lsn.of(value));
        assertEquals(lsn, Lsn.parse(printed));
    }

    @Test
    void positionsRefuseWhatIsNoPosition() {
        for (String text : List.of("", "/", "0/", "/0", "0", "-1/0", "+1/0", "0/-1", " 0/0", "0/0 ", "123456789/0",
                "0/123456789", "g/0", "0/0/0", "0x1/0")) {
            assertThrows(IllegalArgumentException.class, () -> Lsn.parse(text), text);
        }
    }

    @Test
    void positionsCompareUnsigned() {
        List<Lsn> sorted = new ArrayList<>(List.of(Lsn.of(-1L), Lsn.of(Long.MIN_VALUE), Lsn.of(1), Lsn.INVALID,
                Lsn.of(Long.MAX_VALUE)));
        sorted.sort(null);
        assertEquals(List.of(Lsn.INVALID, Lsn.of(1), Lsn.of(Long.MAX_VALUE), Lsn.of(Long.MIN_VALUE), Lsn.of(-1L)), sorted);
        assertTrue(Lsn.of(Long.MIN_VALUE).isAfter(Lsn.of(Long.MAX_VALUE)));
        assertFalse(Lsn.INVALID.isValid());
    }

    // --- Options --------------------------------------------------------------------------------

    static Stream<Arguments> refusedOptions() {
        return Stream.of(
                Arguments.of(90_600, PgOutputOptions.builder("p"), "PostgreSQL 10"),
                Arguments.of(130_011, PgOutputOptions.builder("p").protoVersion(2), "proto_version 2: this server takes 1 to 1"),
                Arguments.of(130_011, PgOutputOptions.builder("p").binary(true), "binary: needs PostgreSQL 14"),
                Arguments.of(130_011, PgOutputOptions.builder("p").messages(true), "messages: needs PostgreSQL 14"),
                Arguments.of(130_011, PgOutputOptions.builder("p").streaming(PgOutputOptions.Streaming.ON),
                        "streaming on: needs PostgreSQL 14"),
                Arguments.of(140_010, PgOutputOptions.builder("p").streaming(PgOutputOptions.Streaming.ON).protoVersion(1),
                        "streaming on: needs proto_version 2 or higher, not 1"),
                Arguments.of(150_004, PgOutputOptions.builder("p").streaming(PgOutputOptions.Streaming.PARALLEL),
                        "streaming parallel: needs PostgreSQL 16"),
                Arguments.of(160_000, PgOutputOptions.builder("p").streaming(PgOutputOptions.Streaming.PARALLEL)
                        .protoVersion(3), "streaming parallel: needs proto_version 4"),
                Arguments.of(140_010, PgOutputOptions.builder("p").twoPhase(true), "two_phase: needs PostgreSQL 15"),
                Arguments.of(150_004, PgOutputOptions.builder("p").twoPhase(true).protoVersion(2),
                        "two_phase: needs proto_version 3"),
                Arguments.of(150_004, PgOutputOptions.builder("p").origin("none"), "origin: needs PostgreSQL 16"),
                Arguments.of(150_004, PgOutputOptions.builder("p").protoVersion(4), "proto_version 4: this server takes 1 to 3"),
                Arguments.of(150_004, PgOutputOptions.builder(), "at least one publication"));
    }

    @ParameterizedTest
    @MethodSource("refusedOptions")
    void optionsTheServerCannotTakeAreRefused(int serverVersion, PgOutputOptions.Builder builder, String reason) {
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> builder.build(serverVersion));
        assertTrue(e.getMessage().contains(reason), e.getMessage());
    }

    @Test
    void optionsAreSentAsTheServerTakesThem() {
        assertEquals(List.of("proto_version", "1", "publication_names", "\"p\""),
                List.of(PgOutputOptions.builder("p").build(120_022).toArray()));
        assertEquals(List.of("proto_version", "3", "publication_names", "\"Orders\",\"a\"\"b\"", "binary", "true",
                "messages", "true", "streaming", "on", "two_phase", "true"),
                List.of(PgOutputOptions.builder("Orders", "a\"b").binary(true).messages(true)
                        .streaming(PgOutputOptions.Streaming.ON).twoPhase(true).build(150_004).toArray()));
        assertEquals(List.of("proto_version", "4", "publication_names", "\"p\"", "streaming", "parallel", "origin", "none"),
                List.of(PgOutputOptions.builder("p").streaming(PgOutputOptions.Streaming.PARALLEL).origin("NONE")
                        .build(190_000).toArray()));
        assertEquals(2, PgOutputOptions.builder("p").protoVersion(2).build(190_000).protoVersion());
        assertThrows(IllegalArgumentException.class, () -> PgOutputOptions.builder("p").origin("local"));
        assertThrows(IllegalArgumentException.class, () -> PgOutputOptions.builder("p").protoVersion(5));
    }

    // --- The assembler --------------------------------------------------------------------------

    /** Feeds the messages to a new decoder and an assembler; returns what the assembler delivered. */
    static List<Object> assemble(byte[]... messages) {
        List<Object> delivered = new ArrayList<>();
        TransactionAssembler assembler = new TransactionAssembler(new TransactionAssembler.Handler() {
            @Override
            public void committed(TransactionAssembler.Transaction transaction, long lsn) {
                delivered.add(transaction);
            }

            @Override
            public void outsideTransaction(PgOutputMessage message, long lsn) {
                delivered.add(message);
            }
        });
        PgOutputDecoder decoder = new PgOutputDecoder();
        long lsn = 0;
        for (byte[] message : messages) assembler.handle(decoder.decode(buffer(message)), lsn += 0x10);
        return delivered;
    }

    static byte[] insert(int xid, String id) {
        Message message = new Message('I');
        if (xid != 0) message.int32(xid);
        return message.int32(OID).int8('N').int16(1).text(id).bytes();
    }

    static List<String> ids(Object transaction) {
        List<String> ids = new ArrayList<>();
        for (PgOutputMessage.Change change : ((TransactionAssembler.Transaction) transaction).changes()) {
            if (change instanceof PgOutputMessage.Insert insert) ids.add(insert.newTuple().text(0));
        }
        return ids;
    }

    /**
     * Two streamed transactions whose blocks interleave with a plain one: the plain one commits
     * first, the second streamed one is aborted whole, the first loses the subtransaction rolled
     * back to its savepoint; what is delivered is the committed rows in commit order.
     */
    @Test
    void streamedTransactionsArriveWholeInCommitOrder() {
        byte[] streamedRelation = new Message('R').int32(100).raw(Arrays.copyOfRange(relation().bytes(), 1,
                relation().bytes().length)).bytes();
        List<Object> delivered = assemble(
                new Message('S').int32(100).int8(1).bytes(), streamedRelation, insert(100, "a1"), insert(101, "a-sub"),
                new Message('E').bytes(),
                new Message('S').int32(200).int8(1).bytes(), insert(200, "b1"), new Message('E').bytes(),
                new Message('B').int64(0x50).int64(0).int32(300).bytes(), insert(0, "c1"),
                new Message('C').int8(0).int64(0x50).int64(0x58).int64(0).bytes(),
                new Message('S').int32(100).int8(0).bytes(), insert(102, "a-kept-sub"), insert(100, "a2"),
                new Message('E').bytes(),
                new Message('A').int32(100).int32(101).bytes(),
                new Message('A').int32(200).int32(200).bytes(),
                new Message('M').int8(0).int64(0x60).string("note").int32(0).bytes(),
                new Message('c').int32(100).int8(0).int64(0x70).int64(0x78).int64(0).bytes());
        assertEquals(3, delivered.size(), delivered.toString());
        assertEquals(List.of("c1"), ids(delivered.get(0)));
        assertEquals(new PgOutputMessage.LogicalMessage(false, 0x60, "note", new byte[0], 0), delivered.get(1));
        assertEquals(List.of("a1", "a-kept-sub", "a2"), ids(delivered.get(2)));
        TransactionAssembler.Transaction first = (TransactionAssembler.Transaction) delivered.get(2);
        assertEquals(100, first.xid());
        assertEquals(0x78, first.endLsn());
        assertTrue(first.toString().contains("endLsn=0/78"), first.toString());
    }

    @Test
    void preparedTransactionsArriveAtTheirCommitPrepared() {
        List<Object> delivered = assemble(
                new Message('b').int64(0x10).int64(0x18).int64(0).int32(7).string("g1").bytes(), relation().bytes(),
                insert(0, "p1"), new Message('P').int8(0).int64(0x10).int64(0x18).int64(0).int32(7).string("g1").bytes(),
                new Message('b').int64(0x20).int64(0x28).int64(0).int32(8).string("g2").bytes(), insert(0, "p2"),
                new Message('P').int8(0).int64(0x20).int64(0x28).int64(0).int32(8).string("g2").bytes(),
                new Message('S').int32(9).int8(1).bytes(), insert(9, "s1"), new Message('E').bytes(),
                new Message('p').int8(0).int64(0x30).int64(0x38).int64(0).int32(9).string("g3").bytes(),
                new Message('r').int8(0).int64(0x28).int64(0x40).int64(0).int64(0).int32(8).string("g2").bytes(),
                new Message('K').int8(0).int64(0x50).int64(0x58).int64(0).int32(9).string("g3").bytes(),
                new Message('K').int8(0).int64(0x60).int64(0x68).int64(0).int32(7).string("g1").bytes(),
                new Message('K').int8(0).int64(0x70).int64(0x78).int64(0).int32(6).string("g0").bytes());
        assertEquals(3, delivered.size(), delivered.toString());
        assertEquals(List.of("s1"), ids(delivered.get(0)));
        assertEquals("g3", ((TransactionAssembler.Transaction) delivered.get(0)).gid());
        assertEquals(List.of("p1"), ids(delivered.get(1)));
        assertEquals(0x68, ((TransactionAssembler.Transaction) delivered.get(1)).endLsn());
        // Prepared before this stream began: handed on as it is.
        assertEquals("g0", ((PgOutputMessage.CommitPrepared) delivered.get(2)).gid());
    }
}
