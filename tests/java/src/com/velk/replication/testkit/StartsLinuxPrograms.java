package com.velk.replication.testkit;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import org.junit.jupiter.api.Tag;

/**
 * Marks a test that starts a program of the build machine (psql, nm, the cluster script). A JVM
 * of another operating system (a Windows JVM under wine) cannot start those, so that run leaves
 * these tests out by their tag.
 */
@Target({ElementType.TYPE, ElementType.METHOD})
@Retention(RetentionPolicy.RUNTIME)
@Tag(StartsLinuxPrograms.TAG)
public @interface StartsLinuxPrograms {
    String TAG = "linux-programs";
}
