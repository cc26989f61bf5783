package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.Lsn;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.RecordComponent;

/**
 * The text form of a message record, as a record prints itself but with positions in the
 * server's {@code X/X} form, times as instants and transaction ids unsigned, so that a logged
 * message reads as the server's own views show the same values.
 */
final class MessageText {
    private MessageText() {}

    static String of(Record message) {
        StringBuilder text = new StringBuilder(message.getClass().getSimpleName()).append('[');
        RecordComponent[] components = message.getClass().getRecordComponents();
        for (int i = 0; i < components.length; i++) {
            if (i > 0) text.append(", ");
            String name = components[i].getName();
            text.append(name).append('=');
            Object value = value(components[i], message);
            if (name.endsWith("Lsn") && value instanceof Long lsn) {
                text.append(Lsn.format(lsn));
            } else if (name.endsWith("Time") && value instanceof Long time) {
                text.append(PgOutputMessage.toInstant(time));
            } else if (name.endsWith("id") && value instanceof Integer xid) {
                text.append(Integer.toUnsignedString(xid));
            } else {
                text.append(value);
            }
        }
        return text.append(']').toString();
    }

    private static Object value(RecordComponent component, Record message) {
        try {
            return component.getAccessor().invoke(message);
        } catch (IllegalAccessException | InvocationTargetException e) {
            return "?";
        }
    }
}
