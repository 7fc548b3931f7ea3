// SPDX-License-Identifier: MIT
package kovra;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * KovraInterface against virtual_printer: whole replies per fetch, failures
 * with errno and reason, close from another thread, the listener's exceptions.
 */
class KovraInterfaceTest {
    private static final Duration FIVE_SECONDS = Duration.ofSeconds(5);
    // Each reply "OK" comes as two frames written in one go.
    private static final String[] SPLIT_OK = {"--reply", "4F4B", "--chaos", "1", "--chaos-rates", "back_to_back=1"};

    private static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    @Test
    void aWholeExchangeGivesOneReplyPerFetchAndEndsWithClose() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "echo")) {
            Announcements announced = new Announcements();
            KovraInterface link = new KovraInterface(printer.path, 9600, announced);
            try (link) {
                assertTrue(link.isOpen());
                link.send("FIRST");
                link.send(new byte[] {'S', 0, 2, 3, 0x1B, (byte) 0xFF});
                link.send("ação");  // UTF-8
                // All three are in before the first fetch: the lengths cut them.
                assertEquals(List.of(5, 6, 6), announced.waitFor(3));
                assertArrayEquals(ascii("FIRST"), link.fetch(FIVE_SECONDS));
                assertArrayEquals(new byte[] {'S', 0, 2, 3, 0x1B, (byte) 0xFF}, link.fetch(FIVE_SECONDS));
                assertEquals("ação", new String(link.fetch(FIVE_SECONDS), StandardCharsets.UTF_8));
                assertArrayEquals(new byte[0], link.fetch(Duration.ZERO));
            }
            assertFalse(link.isOpen());
            link.close();  // a second close does nothing
            KovraException e = assertThrows(KovraException.class, () -> link.send("X"));
            assertEquals(KovraException.EBADF, e.getErrno());
            // The port is free again.
            try (KovraInterface again = new KovraInterface(printer.path, 115200)) {
                again.send("AGAIN");
                assertArrayEquals(ascii("AGAIN"), again.fetch(FIVE_SECONDS));
            }
        }
    }

    @Test
    void oneReplyInTwoFramesComesOutAsTwoFetches() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter(SPLIT_OK);
             KovraInterface link = new KovraInterface(printer.path, 9600, new Announcements())) {
            link.send("X");
            assertArrayEquals(ascii("O"), link.fetch(FIVE_SECONDS));
            assertArrayEquals(ascii("K"), link.fetch(FIVE_SECONDS));
        }
    }

    @Test
    void fetchGivesAnEmptyArrayWhenNoReplyComesInTime() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "none");
             KovraInterface link = new KovraInterface(printer.path, 9600)) {
            link.send("STATUS");
            assertArrayEquals(new byte[0], link.fetch(Duration.ofMillis(300)));
        }
    }

    interface Failing {
        void run(String path) throws Exception;
    }

    static Stream<Arguments> failures() {
        return Stream.of(
            // The test's working directory holds no KOVRA.ini outside the settings-file test.
            Arguments.of("no settings file", new String[0],
                (Failing) path -> new KovraInterface(), KovraException.ENOENT),
            Arguments.of("missing device", new String[0],
                (Failing) path -> new KovraInterface("/nonexistent/kovra-tty", 9600), KovraException.ENOENT),
            Arguments.of("not a terminal", new String[0],
                (Failing) path -> new KovraInterface("/dev/null", 9600), KovraException.ENOTTY),
            Arguments.of("unsupported speed", new String[0],
                (Failing) path -> new KovraInterface(path, 4800), KovraException.EINVAL),
            Arguments.of("second link on one port", new String[0], (Failing) path -> {
                try (KovraInterface first = new KovraInterface(path, 9600)) {
                    new KovraInterface(path, 9600);
                }
            }, KovraException.EBUSY),
            Arguments.of("printer refuses", new String[] {"--answer", "nak"}, (Failing) path -> {
                try (KovraInterface link = new KovraInterface(path, 9600)) {
                    link.send("X");
                }
            }, KovraException.EPROTO),
            Arguments.of("payload too long", new String[0], (Failing) path -> {
                try (KovraInterface link = new KovraInterface(path, 9600)) {
                    link.send(new byte[Kovra.LINK_BUFFER_SIZE]);
                }
            }, KovraException.EMSGSIZE),
            Arguments.of("fetch when closed", new String[0], (Failing) path -> {
                KovraInterface link = new KovraInterface(path, 9600);
                link.close();
                link.fetch(Duration.ZERO);
            }, KovraException.EBADF),
            Arguments.of("settings for port 6", new String[0],
                (Failing) path -> Kovra.writeConfig(6, 0), KovraException.EINVAL));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failuresThrowKovraExceptionWithErrnoAndReason(String name, String[] options, Failing failing, int errno)
            throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter(options)) {
            KovraException e = assertThrows(KovraException.class, () -> failing.run(printer.path));
            assertEquals(errno, e.getErrno(), e.getMessage());
            assertFalse(e.getReason().isBlank());
            assertTrue(e.getMessage().contains(e.getReason()), e.getMessage());
        }
    }

    @Test
    void aFailedSetUpLeavesTheInstanceFree() throws Exception {
        assertThrows(KovraException.class, () -> new KovraInterface("/nonexistent/kovra-tty", 9600));
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "echo");
             KovraInterface link = new KovraInterface(printer.path, 9600)) {
            link.send("STILL");
            assertArrayEquals(ascii("STILL"), link.fetch(FIVE_SECONDS));
        }
    }

    /** Waits until thread is inside a call into the library. */
    private static void awaitInNative(Thread thread) throws InterruptedException {
        for (int i = 0; i < 1000; i++) {
            for (StackTraceElement frame : thread.getStackTrace()) {
                if (frame.isNativeMethod() && frame.getClassName().equals("com.sun.jna.Native")) return;
            }
            Thread.sleep(5);
        }
    }

    @Test
    void closeOnAnotherThreadEndsAWaitingFetch() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "none")) {
            KovraInterface link = new KovraInterface(printer.path, 9600);
            CompletableFuture<Integer> outcome = new CompletableFuture<>();
            Thread waiter = new Thread(() -> {
                try {
                    link.fetch(Duration.ofSeconds(60));
                    outcome.complete(0);
                } catch (KovraException e) {
                    outcome.complete(e.getErrno());
                }
            });
            waiter.start();
            awaitInNative(waiter);
            long start = System.nanoTime();
            link.close();
            // Far short of the fetch's own 60 s.
            assertEquals(KovraException.ECANCELED, outcome.get(10, TimeUnit.SECONDS));
            assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(10));
            waiter.join();
        }
    }

    @Test
    void closeOnAnotherThreadEndsASendThatWaitsForTheAnswer() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter("--answer", "silent")) {
            KovraInterface link = new KovraInterface(printer.path, 9600);
            CompletableFuture<Integer> outcome = new CompletableFuture<>();
            Thread sender = new Thread(() -> {
                try {
                    link.send("NEVER ANSWERED");
                    outcome.complete(0);
                } catch (KovraException e) {
                    outcome.complete(e.getErrno());
                }
            });
            sender.start();
            awaitInNative(sender);
            Thread.sleep(100);  // the frame is out and the send waits for its answer
            link.close();
            // Before the send's own deadline of 4-5 s.
            assertEquals(KovraException.ECANCELED, outcome.get(3, TimeUnit.SECONDS));
            sender.join();
        }
    }

    static final class Boom extends RuntimeException {
        Boom() {
            super("from the listener");
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"fetch", "send"})
    void aListenersExceptionComesOutOfTheNextCall(String nextCall) throws Exception {
        // Each reply comes as two frames: the listener throws for the first,
        // and its call for the second shows that the first one has ended.
        Announcements announced = new Announcements();
        List<Integer> calls = new ArrayList<>();
        List<Boom> thrown = new ArrayList<>();
        ReplyListener listener = length -> {
            synchronized (calls) {
                calls.add(length);
                if (calls.size() == 1) {
                    Boom boom = new Boom();
                    thrown.add(boom);
                    throw boom;
                }
            }
            announced.onReply(length);
        };
        try (VirtualPrinter printer = new VirtualPrinter(SPLIT_OK);
             KovraInterface link = new KovraInterface(printer.path, 9600, listener)) {
            link.send("ONE");
            assertEquals(1, announced.waitFor(1).size());
            Boom boom = assertThrows(Boom.class, () -> {
                if (nextCall.equals("fetch")) {
                    link.fetch(FIVE_SECONDS);
                } else {
                    link.send("never sent");
                }
            });
            assertSame(thrown.get(0), boom);
            // Thrown once only; both halves are still there, the thread still runs.
            assertArrayEquals(ascii("O"), link.fetch(FIVE_SECONDS));
            assertArrayEquals(ascii("K"), link.fetch(FIVE_SECONDS));
            link.send("TWO");
            assertArrayEquals(ascii("O"), link.fetch(FIVE_SECONDS));
            assertArrayEquals(ascii("K"), link.fetch(FIVE_SECONDS));
        }
    }

    @Test
    void aListenerMayFetchAndCloseItsOwnLinkWhoseOwnPortStaysBusy() throws Exception {
        Announcements announced = new Announcements();
        List<Object> inside = new ArrayList<>();
        KovraInterface[] holder = new KovraInterface[1];
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "4F4B")) {
            ReplyListener listener = length -> {
                try {
                    inside.add(new String(holder[0].fetch(Duration.ZERO), StandardCharsets.US_ASCII));
                    inside.add(assertThrows(KovraException.class,
                            () -> new KovraInterface(printer.path, 9600)).getErrno());
                    holder[0].close();
                    inside.add(holder[0].isOpen());
                } catch (KovraException e) {
                    inside.add(e);
                }
                announced.onReply(length);
            };
            KovraInterface link = new KovraInterface(printer.path, 9600, listener);
            holder[0] = link;
            link.send("STATUS");
            assertEquals(1, announced.waitFor(1).size());
            assertEquals(List.of("OK", KovraException.EBUSY, false), inside);
            assertEquals(KovraException.EBADF,
                    assertThrows(KovraException.class, () -> link.fetch(Duration.ZERO)).getErrno());
            // The port is free once the listener has returned.
            try (KovraInterface again = openWhenFree(printer.path)) {
                assertTrue(again.isOpen());
            }
        }
    }

    private static KovraInterface openWhenFree(String path) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
        while (true) {
            try {
                return new KovraInterface(path, 9600);
            } catch (KovraException e) {
                if (e.getErrno() != KovraException.EBUSY || System.nanoTime() > deadline) throw e;
                Thread.onSpinWait();
            }
        }
    }

    @Test
    void aHangUpEndsAWaitingFetchWithEIO() throws Exception {
        VirtualPrinter printer = new VirtualPrinter("--reply", "none");
        try (printer; KovraInterface link = new KovraInterface(printer.path, 9600)) {
            CompletableFuture<Long> endedAt = new CompletableFuture<>();
            CompletableFuture<Integer> outcome = new CompletableFuture<>();
            Thread waiter = new Thread(() -> {
                try {
                    link.fetch(Duration.ofDays(1));
                    outcome.complete(0);
                } catch (KovraException e) {
                    outcome.complete(e.getErrno());
                }
                endedAt.complete(System.nanoTime());
            });
            waiter.start();
            awaitInNative(waiter);
            long unplugged = System.nanoTime();
            printer.close();  // its end of the line goes
            assertEquals(KovraException.EIO, outcome.get(5, TimeUnit.SECONDS));
            long tookMs = TimeUnit.NANOSECONDS.toMillis(endedAt.get() - unplugged);
            System.out.println("hang-up reached a waiting fetch after " + tookMs + " ms");
            assertTrue(tookMs <= 1000, tookMs + " ms");
            assertEquals(KovraException.EIO,
                    assertThrows(KovraException.class, () -> link.fetch(Duration.ZERO)).getErrno());
            waiter.join();
        }
    }

    @Test
    void twoPrintersInOneProgramEachGetTheirOwnReplies() throws Exception {
        try (VirtualPrinter first = new VirtualPrinter("--reply", "echo");
             VirtualPrinter second = new VirtualPrinter("--reply", "echo")) {
            Announcements firstSeen = new Announcements();
            Announcements secondSeen = new Announcements();
            try (KovraInterface one = new KovraInterface(first.path, 9600, firstSeen);
                 KovraInterface two = new KovraInterface(second.path, 9600, secondSeen)) {
                CompletableFuture<Boolean> a = CompletableFuture.supplyAsync(() -> exchange(one, "ONE"));
                CompletableFuture<Boolean> b = CompletableFuture.supplyAsync(() -> exchange(two, "TWO"));
                assertTrue(a.get(60, TimeUnit.SECONDS));
                assertTrue(b.get(60, TimeUnit.SECONDS));
                assertEquals(List.of(4, 4, 4, 4, 4, 4, 4, 4, 4, 4), firstSeen.waitFor(10));
                assertEquals(List.of(4, 4, 4, 4, 4, 4, 4, 4, 4, 4), secondSeen.waitFor(10));
            }
        }
    }

    private static String jarOf(Class<?> type) throws Exception {
        return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    private static boolean exchange(KovraInterface link, String name) {
        try {
            for (int i = 0; i < 10; i++) {
                link.send(name + i);
                if (!Arrays.equals(ascii(name + i), link.fetch(FIVE_SECONDS))) return false;
            }
            return true;
        } catch (KovraException e) {
            return false;
        }
    }

    @Test
    void exitNeverHangsWhileTheListenerWaitsForTheExitingThreadsLock() throws Exception {
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "echo")) {
            String classPath = String.join(":", jarOf(ExitWhileListenerWaits.class), jarOf(KovraInterface.class),
                    jarOf(com.sun.jna.Native.class));
            Process child = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Dkovra.library=" + System.getProperty("kovra.library"),
                    "-cp", classPath, ExitWhileListenerWaits.class.getName(), printer.path)
                    .redirectErrorStream(true).start();
            boolean ended = child.waitFor(30, TimeUnit.SECONDS);
            if (!ended) child.destroyForcibly().waitFor();
            assertTrue(ended, "exit hung");
            assertEquals(7, child.exitValue(), new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        }
    }

    @Test
    void anInterfaceFromTheSettingsFiles() throws Exception {
        // The test runs in a scratch directory of its own.
        Path dir = Path.of("").toAbsolutePath();
        try (VirtualPrinter printer = new VirtualPrinter("--reply", "echo")) {
            Files.writeString(dir.resolve("ports.ini"), printer.path + "\n");
            Kovra.writeConfig(4, 1);  // COMX, 19200
            assertEquals("[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n",
                    Files.readString(dir.resolve("KOVRA.ini")));
            try (KovraInterface link = new KovraInterface()) {
                link.send("FROM FILES");
                assertArrayEquals(ascii("FROM FILES"), link.fetch(FIVE_SECONDS));
            }
        } finally {
            Files.deleteIfExists(dir.resolve("ports.ini"));
            Files.deleteIfExists(dir.resolve("KOVRA.ini"));
        }
    }

    @Test
    void versionIsTheLibrarys() {
        String expected = System.getProperty("kovra.test.expectedVersion");
        assertNotNull(expected);
        assertEquals(expected, Kovra.version());
        assertTrue(Arrays.asList(Kovra.version().split("\\.")).size() == 3);
    }
}
