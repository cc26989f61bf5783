package com.velk.replication.backend.lpq;

import java.lang.System.Logger;
import java.lang.System.Logger.Level;
import java.util.Locale;

/**
 * Where the native library's diagnostic lines go, as the system property
 * {@value LTideWire#DIAGNOSTICS_PROPERTY} says: standard error (the default), the
 * {@link System.Logger} named {@value LTideWire#DIAGNOSTICS_LOGGER}, or nowhere. The property is
 * read once, when the library first asks where lines go. The library reads {@code MODE} at the
 * start of each call that may write lines, and calls {@code log} and {@code logThrown} only
 * outside the monitor of {@link LTideWire}.
 */
final class Diagnostics {
    /** The values of {@link #MODE}, as the library knows them. */
    static final int STANDARD_ERROR = 0;
    static final int LOGGER = 1;
    static final int OFF = 2;

    /** Read by the library through JNI. */
    private static final int MODE = readMode();

    private Diagnostics() {}

    private static int readMode() {
        String value;
        try {
            value = System.getProperty(LTideWire.DIAGNOSTICS_PROPERTY);
        } catch (SecurityException e) {
            return STANDARD_ERROR;
        }
        if (value == null) return STANDARD_ERROR;
        switch (value.strip().toLowerCase(Locale.ROOT)) {
            case "stderr":
                return STANDARD_ERROR;
            case "logger":
                return LOGGER;
            case "off":
                return OFF;
            default:
                Holder.LOGGER.log(Level.WARNING, "{0}={1} is not one of stderr, logger and off; the library "
                        + "writes its diagnostics to standard error", LTideWire.DIAGNOSTICS_PROPERTY, value);
                return STANDARD_ERROR;
        }
    }

    /** The logger, looked up only once a line goes to it. */
    private static final class Holder {
        static final Logger LOGGER = System.getLogger(LTideWire.DIAGNOSTICS_LOGGER);
    }

    /** One line of the library, without its line end, at the level the library gives (0 to 3). */
    private static void log(int level, String line) {
        Holder.LOGGER.log(level(level), line);
    }

    /**
     * An exception that a method of the change receiver or the stream context threw (or one that
     * the JVM raised in the library's call, such as an {@link OutOfMemoryError}), which the library
     * then cleared; logged with its stack trace.
     */
    private static void logThrown(Throwable thrown) {
        Holder.LOGGER.log(Level.ERROR, "Exception in thread \"" + Thread.currentThread().getName()
                + "\", caught and cleared by tidewire: " + thrown, thrown);
    }

    private static Level level(int level) {
        switch (level) {
            case 0:
                return Level.DEBUG;
            case 1:
                return Level.INFO;
            case 2:
                return Level.WARNING;
            default:
                return Level.ERROR;
        }
    }
}
