package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.function.LongConsumer;
import java.util.function.LongSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The seven constant getters and the record accessors, field kind by field kind. Each field is
 * also checked at its offset in libpq's layout through native memory, so an accessor that writes
 * the wrong field, or the wrong bytes, is caught.
 */
class ConstantsRecordsTest {
    private static final int P = NativeMemory.pointerSize();
    private static final Object COMPANION = new Object();

    // --- Constants ---

    @Test
    void constantsHaveLibpqValues() {
        assertEquals(1, LTideWire.PG_COPYRES_ATTRS_get());
        assertEquals(2, LTideWire.PG_COPYRES_TUPLES_get());
        assertEquals(4, LTideWire.PG_COPYRES_EVENTS_get());
        assertEquals(8, LTideWire.PG_COPYRES_NOTICEHOOKS_get());
        assertEquals(0, LTideWire.PGRES_POLLING_FAILED_get());
        assertEquals(0, LTideWire.PGRES_EMPTY_QUERY_get());
    }

    @Test
    void noPasswordSuppliedIsLibpqsTextWithItsLineEnd() {
        String text = LTideWire.PQnoPasswordSupplied_get();
        assertEquals("fe_sendauth: no password supplied\n", text);
        assertEquals(34, text.length());
        assertEquals('\n', text.charAt(33));
        assertNotSame(text, LTideWire.PQnoPasswordSupplied_get(), "a new string on every call");
    }

    // --- Record types ---

    /** A record type: its constructor and destructor. */
    record RecordType(String name, LongSupplier make, LongConsumer delete) {
        @Override
        public String toString() {
            return name;
        }
    }

    static final RecordType NOTIFY =
            new RecordType("PGnotify", LTideWire::new_PGnotify, LTideWire::delete_PGnotify);
    static final RecordType PRINT_OPT =
            new RecordType("PQprintOpt", LTideWire::new_PQprintOpt, LTideWire::delete_PQprintOpt);
    static final RecordType CONNINFO_OPTION = new RecordType(
            "PQconninfoOption", LTideWire::new_PQconninfoOption, LTideWire::delete_PQconninfoOption);
    static final RecordType ARG_BLOCK =
            new RecordType("PQArgBlock", LTideWire::new_PQArgBlock, LTideWire::delete_PQArgBlock);
    static final RecordType ARG_BLOCK_U =
            new RecordType("PQArgBlock_u", LTideWire::new_PQArgBlock_u, LTideWire::delete_PQArgBlock_u);
    static final RecordType ATT_DESC =
            new RecordType("PGresAttDesc", LTideWire::new_PGresAttDesc, LTideWire::delete_PGresAttDesc);

    interface StringSetter {
        void set(long record, Object companion, String value);
    }

    interface StringGetter {
        String get(long record, Object companion);
    }

    interface IntSetter {
        void set(long record, Object companion, int value);
    }

    interface IntGetter {
        int get(long record, Object companion);
    }

    interface CharSetter {
        void set(long record, Object companion, char value);
    }

    interface CharGetter {
        char get(long record, Object companion);
    }

    interface LongSetter {
        void set(long record, Object companion, long value);
    }

    interface LongGetter {
        long get(long record, Object companion);
    }

    record StringField(RecordType type, String name, long offset, StringSetter set, StringGetter get) {
        @Override
        public String toString() {
            return type + "." + name;
        }
    }

    record IntField(RecordType type, String name, long offset, IntSetter set, IntGetter get) {
        @Override
        public String toString() {
            return type + "." + name;
        }
    }

    record FlagField(String name, long offset, CharSetter set, CharGetter get) {
        @Override
        public String toString() {
            return "PQprintOpt." + name;
        }
    }

    /** Pointer fields and Oid fields: both take and give a long (a handle or a box handle). */
    record LongField(RecordType type, String name, long offset, LongSetter set, LongGetter get) {
        @Override
        public String toString() {
            return type + "." + name;
        }
    }

    // Offsets in libpq's layouts, for pointers of P bytes.
    static List<StringField> stringFields() {
        return List.of(
                new StringField(NOTIFY, "relname", 0, LTideWire::PGnotify_relname_set,
                        LTideWire::PGnotify_relname_get),
                new StringField(NOTIFY, "extra", 2L * P, LTideWire::PGnotify_extra_set,
                        LTideWire::PGnotify_extra_get),
                new StringField(PRINT_OPT, "fieldSep", 8, LTideWire::PQprintOpt_fieldSep_set,
                        LTideWire::PQprintOpt_fieldSep_get),
                new StringField(PRINT_OPT, "tableOpt", 8L + P, LTideWire::PQprintOpt_tableOpt_set,
                        LTideWire::PQprintOpt_tableOpt_get),
                new StringField(PRINT_OPT, "caption", 8L + 2L * P, LTideWire::PQprintOpt_caption_set,
                        LTideWire::PQprintOpt_caption_get),
                new StringField(CONNINFO_OPTION, "keyword", 0, LTideWire::PQconninfoOption_keyword_set,
                        LTideWire::PQconninfoOption_keyword_get),
                new StringField(CONNINFO_OPTION, "envvar", P, LTideWire::PQconninfoOption_envvar_set,
                        LTideWire::PQconninfoOption_envvar_get),
                new StringField(CONNINFO_OPTION, "compiled", 2L * P,
                        LTideWire::PQconninfoOption_compiled_set, LTideWire::PQconninfoOption_compiled_get),
                new StringField(CONNINFO_OPTION, "val", 3L * P, LTideWire::PQconninfoOption_val_set,
                        LTideWire::PQconninfoOption_val_get),
                new StringField(CONNINFO_OPTION, "label", 4L * P, LTideWire::PQconninfoOption_label_set,
                        LTideWire::PQconninfoOption_label_get),
                new StringField(CONNINFO_OPTION, "dispchar", 5L * P,
                        LTideWire::PQconninfoOption_dispchar_set, LTideWire::PQconninfoOption_dispchar_get),
                new StringField(ATT_DESC, "name", 0, LTideWire::PGresAttDesc_name_set,
                        LTideWire::PGresAttDesc_name_get));
    }

    static List<IntField> intFields() {
        return List.of(
                new IntField(NOTIFY, "be_pid", P, LTideWire::PGnotify_be_pid_set,
                        LTideWire::PGnotify_be_pid_get),
                new IntField(CONNINFO_OPTION, "dispsize", 6L * P, LTideWire::PQconninfoOption_dispsize_set,
                        LTideWire::PQconninfoOption_dispsize_get),
                new IntField(ARG_BLOCK, "len", 0, LTideWire::PQArgBlock_len_set,
                        LTideWire::PQArgBlock_len_get),
                new IntField(ARG_BLOCK, "isint", 4, LTideWire::PQArgBlock_isint_set,
                        LTideWire::PQArgBlock_isint_get),
                new IntField(ARG_BLOCK_U, "integer", 0, LTideWire::PQArgBlock_u_integer_set,
                        LTideWire::PQArgBlock_u_integer_get),
                new IntField(ATT_DESC, "columnid", P + 4L, LTideWire::PGresAttDesc_columnid_set,
                        LTideWire::PGresAttDesc_columnid_get),
                new IntField(ATT_DESC, "format", P + 8L, LTideWire::PGresAttDesc_format_set,
                        LTideWire::PGresAttDesc_format_get),
                new IntField(ATT_DESC, "typlen", P + 16L, LTideWire::PGresAttDesc_typlen_set,
                        LTideWire::PGresAttDesc_typlen_get),
                new IntField(ATT_DESC, "atttypmod", P + 20L, LTideWire::PGresAttDesc_atttypmod_set,
                        LTideWire::PGresAttDesc_atttypmod_get));
    }

    static List<FlagField> flagFields() {
        return List.of(
                new FlagField("header", 0, LTideWire::PQprintOpt_header_set,
                        LTideWire::PQprintOpt_header_get),
                new FlagField("align", 1, LTideWire::PQprintOpt_align_set, LTideWire::PQprintOpt_align_get),
                new FlagField("standard", 2, LTideWire::PQprintOpt_standard_set,
                        LTideWire::PQprintOpt_standard_get),
                new FlagField("html3", 3, LTideWire::PQprintOpt_html3_set, LTideWire::PQprintOpt_html3_get),
                new FlagField("expanded", 4, LTideWire::PQprintOpt_expanded_set,
                        LTideWire::PQprintOpt_expanded_get),
                new FlagField("pager", 5, LTideWire::PQprintOpt_pager_set, LTideWire::PQprintOpt_pager_get));
    }

    static List<LongField> pointerFields() {
        return List.of(
                // next takes the value's companion object too; it is ignored.
                new LongField(NOTIFY, "next", 3L * P,
                        (record, companion, value) ->
                                LTideWire.PGnotify_next_set(record, companion, value, null),
                        LTideWire::PGnotify_next_get),
                new LongField(PRINT_OPT, "fieldName", 8L + 3L * P, LTideWire::PQprintOpt_fieldName_set,
                        LTideWire::PQprintOpt_fieldName_get),
                new LongField(ARG_BLOCK_U, "ptr", 0, LTideWire::PQArgBlock_u_ptr_set,
                        LTideWire::PQArgBlock_u_ptr_get));
    }

    static List<LongField> oidFields() {
        return List.of(
                new LongField(ATT_DESC, "tableid", P, LTideWire::PGresAttDesc_tableid_set,
                        LTideWire::PGresAttDesc_tableid_get),
                new LongField(ATT_DESC, "typid", P + 12L, LTideWire::PGresAttDesc_typid_set,
                        LTideWire::PGresAttDesc_typid_get));
    }

    static List<RecordType> recordTypes() {
        return List.of(NOTIFY, PRINT_OPT, CONNINFO_OPTION, ARG_BLOCK, ARG_BLOCK_U, ATT_DESC);
    }

    /** The standard UTF-8 bytes of the string that a string field points to; null for a null field. */
    private static byte[] storedBytes(long record, long offset) {
        return NativeMemory.getCString(NativeMemory.getPointer(record + offset));
    }

    /** A value box made by the test: 4 native bytes holding {@code oid}. */
    private static long oidBox(int oid) {
        long box = NativeMemory.calloc(4);
        NativeMemory.putInt(box, oid);
        return box;
    }

    // --- A new record ---

    @Test
    void newRecordsReadAllZeroOrNull() {
        long notify = LTideWire.new_PGnotify();
        assertNotEquals(0, notify);
        assertNull(LTideWire.PGnotify_relname_get(notify, COMPANION));
        assertEquals(0, LTideWire.PGnotify_be_pid_get(notify, COMPANION));
        assertNull(LTideWire.PGnotify_extra_get(notify, COMPANION));
        assertEquals(0, LTideWire.PGnotify_next_get(notify, COMPANION));
        LTideWire.delete_PGnotify(notify);

        long printOpt = LTideWire.new_PQprintOpt();
        for (FlagField field : flagFields()) {
            assertEquals(0, field.get().get(printOpt, COMPANION), field.name());
        }
        assertNull(LTideWire.PQprintOpt_fieldSep_get(printOpt, COMPANION));
        assertNull(LTideWire.PQprintOpt_tableOpt_get(printOpt, COMPANION));
        assertNull(LTideWire.PQprintOpt_caption_get(printOpt, COMPANION));
        assertEquals(0, LTideWire.PQprintOpt_fieldName_get(printOpt, COMPANION));
        LTideWire.delete_PQprintOpt(printOpt);

        long option = LTideWire.new_PQconninfoOption();
        assertNull(LTideWire.PQconninfoOption_keyword_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_envvar_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_compiled_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_val_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_label_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_dispchar_get(option, COMPANION));
        assertEquals(0, LTideWire.PQconninfoOption_dispsize_get(option, COMPANION));
        LTideWire.delete_PQconninfoOption(option);

        long block = LTideWire.new_PQArgBlock();
        assertEquals(0, LTideWire.PQArgBlock_len_get(block, COMPANION));
        assertEquals(0, LTideWire.PQArgBlock_isint_get(block, COMPANION));
        long inner = LTideWire.PQArgBlock_u_get(block, COMPANION);
        assertEquals(0, LTideWire.PQArgBlock_u_integer_get(inner, COMPANION));
        assertEquals(0, LTideWire.PQArgBlock_u_ptr_get(inner, COMPANION));
        LTideWire.delete_PQArgBlock(block);

        long union = LTideWire.new_PQArgBlock_u();
        assertEquals(0, LTideWire.PQArgBlock_u_integer_get(union, COMPANION));
        assertEquals(0, LTideWire.PQArgBlock_u_ptr_get(union, COMPANION));
        LTideWire.delete_PQArgBlock_u(union);

        long desc = LTideWire.new_PGresAttDesc();
        assertNull(LTideWire.PGresAttDesc_name_get(desc, COMPANION));
        for (IntField field : intFields()) {
            if (field.type() == ATT_DESC) assertEquals(0, field.get().get(desc, COMPANION), field.name());
        }
        for (LongField field : oidFields()) {
            long box = field.get().get(desc, COMPANION);
            assertNotEquals(0, box, field.name());
            assertEquals(0, NativeMemory.getInt(box), field.name() + " box holds 0");
            NativeMemory.free(box);
        }
        LTideWire.delete_PGresAttDesc(desc);
    }

    @ParameterizedTest
    @MethodSource("recordTypes")
    void constructorGivesADistinctZeroFilledBlock(RecordType type) {
        long first = type.make().getAsLong();
        long second = type.make().getAsLong();
        assertNotEquals(0, first);
        assertNotEquals(first, second);
        // The smallest record (the union) has P bytes; every one starts zero-filled.
        assertArrayEquals(new byte[P], NativeMemory.getBytes(first, P));
        type.delete().accept(first);
        type.delete().accept(second);
    }

    @ParameterizedTest
    @MethodSource("recordTypes")
    void destructorOfHandleZeroDoesNothing(RecordType type) {
        type.delete().accept(0);
    }

    // --- String fields ---

    @ParameterizedTest
    @MethodSource("stringFields")
    void stringFieldStoresAPrivateUtf8Copy(StringField field) {
        long record = field.type().make().getAsLong();
        String text = "Grüße, " + field.name() + " € ✓";
        field.set().set(record, COMPANION, text);
        assertArrayEquals(text.getBytes(StandardCharsets.UTF_8), storedBytes(record, field.offset()));
        assertEquals(text, field.get().get(record, COMPANION));
        assertEquals(text, field.get().get(record, COMPANION), "the record keeps its string");

        long other = field.type().make().getAsLong();
        field.set().set(other, COMPANION, text);
        assertNotEquals(NativeMemory.getPointer(record + field.offset()),
                NativeMemory.getPointer(other + field.offset()), "each field holds its own copy");

        field.set().set(record, null, null);
        field.set().set(other, null, null);
        field.type().delete().accept(record);
        field.type().delete().accept(other);
    }

    @ParameterizedTest
    @MethodSource("stringFields")
    void stringFieldNullAndEmptyDiffer(StringField field) {
        long record = field.type().make().getAsLong();
        field.set().set(record, COMPANION, "");
        assertEquals("", field.get().get(record, COMPANION));
        assertNotEquals(0, NativeMemory.getPointer(record + field.offset()), "empty is not null");
        assertArrayEquals(new byte[0], storedBytes(record, field.offset()));

        field.set().set(record, COMPANION, null);
        assertNull(field.get().get(record, COMPANION));
        assertEquals(0, NativeMemory.getPointer(record + field.offset()));
        field.type().delete().accept(record);
    }

    @ParameterizedTest
    @MethodSource("stringFields")
    void stringFieldSetTwiceHoldsTheSecondValue(StringField field) {
        long record = field.type().make().getAsLong();
        field.set().set(record, COMPANION, "first value, the longer one");
        field.set().set(record, COMPANION, "second");
        assertEquals("second", field.get().get(record, COMPANION));
        assertArrayEquals("second".getBytes(StandardCharsets.UTF_8), storedBytes(record, field.offset()));
        field.set().set(record, COMPANION, null);
        field.type().delete().accept(record);
    }

    @ParameterizedTest
    @MethodSource("stringFields")
    void stringFieldOfHandleZero(StringField field) {
        field.set().set(0, COMPANION, "ignored");
        field.set().set(0, COMPANION, null);
        assertNull(field.get().get(0, COMPANION));
    }

    static Stream<Arguments> optionListsAndFields() {
        List<LongSupplier> lists = List.of(LTideWire::PQconndefaults,
                () -> LTideWire.PQconninfoParse("host=h1 dbname=d1 application_name='a b'", 0));
        return lists.stream().flatMap(list -> stringFields().stream()
                .filter(field -> field.type() == CONNINFO_OPTION)
                .map(field -> Arguments.of(list == lists.get(0) ? "PQconndefaults" : "PQconninfoParse", list, field)));
    }

    /**
     * libpq's option lists hold strings that libpq owns (its static table, the inside of one
     * allocation, its own copies of values): a setter replaces them without freeing them, frees
     * only the copy a setter made, and PQconninfoFree then frees the list with whatever it holds.
     * Under the sanitized build a wrong free or a leak of a freed copy is a report.
     */
    @ParameterizedTest(name = "{0} {2}")
    @MethodSource("optionListsAndFields")
    void stringSettersOnLibpqsOptionListsFreeOnlyTheirOwnCopies(String source, LongSupplier makeList,
            StringField field) {
        long list = makeList.getAsLong();
        assertNotEquals(0, list);
        long size = 7L * P; // six pointers and an int, padded to a pointer
        for (int index : new int[] {0, 1, 2}) {
            long option = list + index * size;
            String first = "first " + field.name() + " " + index;
            field.set().set(option, COMPANION, first);
            assertEquals(first, field.get().get(option, COMPANION));
            field.set().set(option, COMPANION, "second, " + index);
            assertEquals("second, " + index, field.get().get(option, COMPANION));
        }
        if (!field.name().equals("keyword")) field.set().set(list, COMPANION, null);
        LTideWire.PQconninfoFree(list, null);
    }

    @Test
    void stringFieldsOfOneRecordAreIndependent() {
        long option = LTideWire.new_PQconninfoOption();
        LTideWire.PQconninfoOption_keyword_set(option, COMPANION, "host");
        LTideWire.PQconninfoOption_val_set(option, COMPANION, "localhost");
        LTideWire.PQconninfoOption_dispsize_set(option, COMPANION, 40);
        assertEquals("host", LTideWire.PQconninfoOption_keyword_get(option, COMPANION));
        assertEquals("localhost", LTideWire.PQconninfoOption_val_get(option, COMPANION));
        assertNull(LTideWire.PQconninfoOption_envvar_get(option, COMPANION));
        assertEquals(40, LTideWire.PQconninfoOption_dispsize_get(option, COMPANION));
        LTideWire.PQconninfoOption_keyword_set(option, COMPANION, null);
        LTideWire.PQconninfoOption_val_set(option, COMPANION, null);
        LTideWire.delete_PQconninfoOption(option);
    }

    // --- Scalar fields ---

    @ParameterizedTest
    @MethodSource("intFields")
    void scalarFieldRoundTrips(IntField field) {
        long record = field.type().make().getAsLong();
        for (int value : new int[] {1, -1, 0x12345678, Integer.MIN_VALUE, Integer.MAX_VALUE, 0}) {
            field.set().set(record, COMPANION, value);
            assertEquals(value, field.get().get(record, COMPANION));
            assertEquals(value, NativeMemory.getInt(record + field.offset()), "stored at its offset");
        }
        field.type().delete().accept(record);
    }

    @ParameterizedTest
    @MethodSource("intFields")
    void scalarFieldOfHandleZero(IntField field) {
        field.set().set(0, COMPANION, 42);
        assertEquals(0, field.get().get(0, COMPANION));
    }

    // --- Flag fields ---

    @ParameterizedTest
    @MethodSource("flagFields")
    void flagFieldKeepsTheLowByteAndReadsItSignExtended(FlagField field) {
        long record = LTideWire.new_PQprintOpt();
        field.set().set(record, COMPANION, (char) 1);
        assertEquals(1, field.get().get(record, COMPANION));

        field.set().set(record, COMPANION, '\u0141'); // Ł: only its low byte 0x41 is kept
        assertEquals(0x41, NativeMemory.getByte(record + field.offset()));
        assertEquals('A', field.get().get(record, COMPANION));

        field.set().set(record, COMPANION, (char) 0x80);
        assertEquals((byte) 0x80, NativeMemory.getByte(record + field.offset()));
        assertEquals('\uFF80', field.get().get(record, COMPANION));

        field.set().set(record, COMPANION, (char) 0xFF);
        assertEquals('\uFFFF', field.get().get(record, COMPANION));
        field.set().set(record, COMPANION, (char) 0x7F);
        assertEquals('\u007F', field.get().get(record, COMPANION));

        // The other five flags and the rest of the record are untouched.
        for (FlagField other : flagFields()) {
            if (!other.name().equals(field.name())) {
                assertEquals(0, other.get().get(record, COMPANION), other.name());
            }
        }
        assertEquals(0, LTideWire.PQprintOpt_fieldName_get(record, COMPANION));
        LTideWire.delete_PQprintOpt(record);
    }

    @ParameterizedTest
    @MethodSource("flagFields")
    void flagFieldOfHandleZero(FlagField field) {
        field.set().set(0, COMPANION, 'x');
        assertEquals(0, field.get().get(0, COMPANION));
    }

    // --- Pointer fields ---

    @ParameterizedTest
    @MethodSource("pointerFields")
    void pointerFieldHoldsTheHandle(LongField field) {
        long record = field.type().make().getAsLong();
        long target = NativeMemory.calloc(16);
        field.set().set(record, COMPANION, target);
        assertEquals(target, field.get().get(record, COMPANION));
        assertEquals(target, NativeMemory.getPointer(record + field.offset()), "stored at its offset");
        field.set().set(record, COMPANION, 0);
        assertEquals(0, field.get().get(record, COMPANION));
        field.type().delete().accept(record);
        NativeMemory.free(target); // the bridge never frees what a pointer field points to
    }

    @ParameterizedTest
    @MethodSource("pointerFields")
    void pointerFieldOfHandleZero(LongField field) {
        field.set().set(0, COMPANION, 0x1000);
        assertEquals(0, field.get().get(0, COMPANION));
    }

    @Test
    void notificationsChainThroughNext() {
        long first = LTideWire.new_PGnotify();
        long second = LTideWire.new_PGnotify();
        LTideWire.PGnotify_next_set(first, COMPANION, second, new Object());
        LTideWire.PGnotify_be_pid_set(second, COMPANION, 4242);
        long next = LTideWire.PGnotify_next_get(first, COMPANION);
        assertEquals(second, next);
        assertEquals(4242, LTideWire.PGnotify_be_pid_get(next, null));
        LTideWire.delete_PGnotify(first);
        LTideWire.delete_PGnotify(second);
    }

    // --- Oid fields ---

    @ParameterizedTest
    @MethodSource("oidFields")
    void oidFieldTakesABoxAndGivesANewBoxEveryCall(LongField field) {
        long record = LTideWire.new_PGresAttDesc();
        long box = oidBox(16384);
        field.set().set(record, COMPANION, box);
        assertEquals(16384, NativeMemory.getInt(record + field.offset()), "the boxed value is stored");
        NativeMemory.putInt(box, 1); // the box is read once, not kept

        long first = field.get().get(record, COMPANION);
        long second = field.get().get(record, COMPANION);
        assertNotEquals(0, first);
        assertNotEquals(first, second, "every call makes a new box");
        assertNotEquals(box, first);
        assertEquals(16384, NativeMemory.getInt(first));
        assertEquals(16384, NativeMemory.getInt(second));

        // An Oid is unsigned 32-bit: 4000000000 survives in the four bytes.
        NativeMemory.putInt(box, (int) 4_000_000_000L);
        field.set().set(record, COMPANION, box);
        long large = field.get().get(record, COMPANION);
        assertEquals(4_000_000_000L, Integer.toUnsignedLong(NativeMemory.getInt(large)));

        for (long cell : new long[] {box, first, second, large}) NativeMemory.free(cell);
        LTideWire.delete_PGresAttDesc(record);
    }

    @ParameterizedTest
    @MethodSource("oidFields")
    void oidFieldOfHandleZero(LongField field) {
        long box = oidBox(99);
        field.set().set(0, COMPANION, box); // a live box and record handle 0: nothing happens
        assertEquals(0, field.get().get(0, COMPANION));
        NativeMemory.free(box);
    }

    @Test
    void attributeDescriptionFieldsAreIndependent() {
        long desc = LTideWire.new_PGresAttDesc();
        LTideWire.PGresAttDesc_name_set(desc, COMPANION, "id");
        long table = oidBox(1259);
        long type = oidBox(23);
        LTideWire.PGresAttDesc_tableid_set(desc, COMPANION, table);
        LTideWire.PGresAttDesc_columnid_set(desc, COMPANION, 1);
        LTideWire.PGresAttDesc_format_set(desc, COMPANION, 0);
        LTideWire.PGresAttDesc_typid_set(desc, COMPANION, type);
        LTideWire.PGresAttDesc_typlen_set(desc, COMPANION, 4);
        LTideWire.PGresAttDesc_atttypmod_set(desc, COMPANION, -1);

        assertEquals("id", LTideWire.PGresAttDesc_name_get(desc, COMPANION));
        long tableBox = LTideWire.PGresAttDesc_tableid_get(desc, COMPANION);
        long typeBox = LTideWire.PGresAttDesc_typid_get(desc, COMPANION);
        assertEquals(1259, NativeMemory.getInt(tableBox));
        assertEquals(23, NativeMemory.getInt(typeBox));
        assertEquals(1, LTideWire.PGresAttDesc_columnid_get(desc, COMPANION));
        assertEquals(0, LTideWire.PGresAttDesc_format_get(desc, COMPANION));
        assertEquals(4, LTideWire.PGresAttDesc_typlen_get(desc, COMPANION));
        assertEquals(-1, LTideWire.PGresAttDesc_atttypmod_get(desc, COMPANION));

        LTideWire.PGresAttDesc_name_set(desc, COMPANION, null);
        for (long cell : new long[] {table, type, tableBox, typeBox}) NativeMemory.free(cell);
        LTideWire.delete_PGresAttDesc(desc);
    }

    // --- The union inside PQArgBlock ---

    @Test
    void argBlockUnionIsTheRecordsOwnStorage() {
        long block = LTideWire.new_PQArgBlock();
        LTideWire.PQArgBlock_len_set(block, COMPANION, 4);
        LTideWire.PQArgBlock_isint_set(block, COMPANION, 1);

        long union = LTideWire.PQArgBlock_u_get(block, COMPANION);
        assertEquals(block + 8, union, "u follows len and isint");
        assertEquals(union, LTideWire.PQArgBlock_u_get(block, COMPANION), "the same union every time");

        LTideWire.PQArgBlock_u_integer_set(union, COMPANION, 0x12345678);
        assertEquals(0x12345678, NativeMemory.getInt(block + 8), "the block's union changed");
        assertEquals(0x12345678, LTideWire.PQArgBlock_u_integer_get(union, COMPANION));
        assertEquals(4, LTideWire.PQArgBlock_len_get(block, COMPANION), "len is unaffected");
        assertEquals(1, LTideWire.PQArgBlock_isint_get(block, COMPANION), "isint is unaffected");
        LTideWire.delete_PQArgBlock(block);
    }

    @Test
    void integerAndPtrOfTheUnionOverlap() {
        long union = LTideWire.new_PQArgBlock_u();
        LTideWire.PQArgBlock_u_integer_set(union, COMPANION, 0x12345678);
        // Little-endian (x86, aarch64): the integer is the low 32 bits of the pointer.
        assertEquals(0x12345678L, LTideWire.PQArgBlock_u_ptr_get(union, COMPANION));

        long pointer = P == 8 ? 0x1122334455667788L : 0x55667788L;
        LTideWire.PQArgBlock_u_ptr_set(union, COMPANION, pointer);
        assertEquals(0x55667788, LTideWire.PQArgBlock_u_integer_get(union, COMPANION));
        assertEquals(pointer, LTideWire.PQArgBlock_u_ptr_get(union, COMPANION));
        LTideWire.delete_PQArgBlock_u(union);
    }

    @Test
    void argBlockUnionOfHandleZeroIsZero() {
        assertEquals(0, LTideWire.PQArgBlock_u_get(0, COMPANION));
    }
}
