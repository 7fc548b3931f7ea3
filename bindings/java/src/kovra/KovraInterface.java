package kovra;

import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.lang.reflect.UndeclaredThrowableException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.ToIntFunction;

/**
 * The library's interface instance; at most one is open per process.
 *
 * <p>{@code new KovraInterface()} opens it on the port and speed in KOVRA.ini
 * (with ports.ini for COMX and COMY) in the working directory;
 * {@code new KovraInterface(device, baud)} on a device path at 9600, 19200,
 * 38400, 57600 or 115200 baud. Either throws {@link KovraException}
 * ({@code EALREADY} while another one is open).
 *
 * <p>The optional {@link ReplyListener} runs on the library's thread once per
 * reply, after the reply can be fetched. It may call {@link #fetch}; a new
 * KovraInterface made inside it fails ({@code EALREADY}) and {@link #close}
 * throws IllegalStateException, as the library refuses set-up and teardown
 * there. Whatever it throws never reaches the library: the first one is kept
 * and thrown by the next {@link #send} or {@link #fetch} instead of doing its
 * work (a fetch that is waiting throws it at once); the reply stays queued
 * for the fetch after that.
 *
 * <p>{@link #send} and {@link #fetch} may be called from any thread;
 * {@link #close} on another thread ends them with {@code ECANCELED}. Replies
 * are cut by the lengths the library announced, so that each fetch gives one
 * whole reply even when several came in together. An instance that is never
 * closed is closed once the object is garbage, and at the JVM's exit.
 */
public final class KovraInterface implements AutoCloseable {
    // The library has one callback pointer without user data: the open link
    // is found here. Set and cleared under REGISTRY; read by the relay.
    private static final Object REGISTRY = new Object();
    private static volatile Link openLink;
    private static boolean exitHookAdded;
    private static final ThreadLocal<Boolean> IN_LISTENER = ThreadLocal.withInitial(() -> false);
    private static final Cleaner CLEANER = Cleaner.create();

    // One callback for the life of the JVM: the library may call it until the
    // teardown returns, so it must never be collected.
    private static final NativeLibrary.ReplyCallback RELAY = KovraInterface::relay;

    static {
        Native.setCallbackThreadInitializer(RELAY,
                new CallbackThreadInitializer(true, true, "kovra-replies"));
    }

    /** What the library's thread and the application's threads share for one open instance. */
    private static final class Link implements Runnable {
        final ReplyListener listener;
        final ReentrantLock lock = new ReentrantLock();
        final Condition changed = lock.newCondition();
        final ArrayDeque<Integer> lengths = new ArrayDeque<>();  // announced, not yet fetched
        Throwable failure;          // thrown by the listener, not yet rethrown
        boolean fetching;           // a fetch is taking its bytes
        volatile boolean closed;    // written with lock held
        volatile boolean relaying;  // the library's thread is inside relay()

        Link(ReplyListener listener) {
            this.listener = listener;
        }

        void signal(Runnable change) {
            lock.lock();
            try {
                change.run();
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        /** With lock held. */
        void rethrowFailure() {
            Throwable f = failure;
            if (f == null) return;
            failure = null;
            if (f instanceof RuntimeException r) throw r;
            if (f instanceof Error e) throw e;
            throw new UndeclaredThrowableException(f, "thrown by the reply listener");
        }

        /** Ends the instance if it is still this link's; the object's close and its cleaner. */
        @Override
        public void run() {
            signal(() -> closed = true);  // a waiting fetch ends now, not at its deadline
            synchronized (REGISTRY) {
                if (openLink == this) {
                    NativeLibrary.get().KOVRA_DestruirInterface();
                    openLink = null;
                }
            }
        }
    }

    private static void relay(int length) {
        Link link = openLink;
        if (link == null) return;
        IN_LISTENER.set(true);
        link.relaying = true;
        try {
            if (length > 0) link.signal(() -> link.lengths.addLast(length));
            if (link.listener != null) link.listener.onReply(length);
        } catch (Throwable t) {  // nothing may reach the library's thread
            link.signal(() -> {
                if (link.failure == null) link.failure = t;
            });
        } finally {
            link.relaying = false;
            IN_LISTENER.set(false);
        }
    }

    private final Link link;
    private final Cleaner.Cleanable cleanable;

    /** From KOVRA.ini (and ports.ini) in the working directory. */
    public KovraInterface() throws KovraException {
        this((ReplyListener) null);
    }

    /** From KOVRA.ini, with a listener (or null) told each reply's length. */
    public KovraInterface(ReplyListener listener) throws KovraException {
        link = open(listener, library -> library.KOVRA_ConfigurarInterface(RELAY));
        cleanable = CLEANER.register(this, link);
    }

    /** On a device path at 9600, 19200, 38400, 57600 or 115200 baud. */
    public KovraInterface(String device, int baud) throws KovraException {
        this(device, baud, null);
    }

    /** On a device path, with a listener (or null) told each reply's length. */
    public KovraInterface(String device, int baud, ReplyListener listener) throws KovraException {
        Objects.requireNonNull(device, "device");
        link = open(listener, library -> library.KOVRA_ConfigurarPorta(device, baud, RELAY));
        cleanable = CLEANER.register(this, link);
    }

    private static Link open(ReplyListener listener, ToIntFunction<NativeLibrary> configure)
            throws KovraException {
        // Checked before REGISTRY is taken: a close() on another thread holds
        // it while it waits for this thread's listener to return.
        if (IN_LISTENER.get()) {
            throw new KovraException(KovraException.EALREADY,
                    "no set-up inside the reply listener: the instance is open");
        }
        NativeLibrary library = NativeLibrary.get();
        Link link = new Link(listener);
        synchronized (REGISTRY) {
            if (openLink != null) {
                throw new KovraException(KovraException.EALREADY,
                        "a KovraInterface is already open in this process");
            }
            addExitHook();
            // Published first: a reply may come as soon as the threads run.
            openLink = link;
            boolean opened = false;
            try {
                if (configure.applyAsInt(library) != 1) throw KovraException.last(library);
                opened = true;
            } finally {
                if (!opened) openLink = null;
            }
        }
        return link;
    }

    /** With REGISTRY held. */
    private static void addExitHook() {
        if (exitHookAdded) return;
        exitHookAdded = true;
        // The library's thread must not call into a JVM that is going away.
        // A listener that called System.exit is left alone: ending the
        // instance would wait for it.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            Link link = openLink;
            if (link != null && !link.relaying) link.run();
        }, "kovra-exit"));
    }

    /** True until {@link #close} (or a failed set-up). */
    public boolean isOpen() {
        return openLink == link && !link.closed;
    }

    /**
     * Ends the instance and joins the library's threads; a send or fetch
     * waiting on another thread ends with ECANCELED. Does nothing when already
     * closed.
     *
     * @throws IllegalStateException inside the reply listener
     */
    @Override
    public void close() {
        if (IN_LISTENER.get()) {
            throw new IllegalStateException("a KovraInterface cannot be closed from its reply listener");
        }
        cleanable.clean();
    }

    /**
     * Sends payload as one frame and returns once the printer acknowledged it
     * (up to about 15 s).
     *
     * @throws KovraException with ETIMEDOUT (no answer), EPROTO (refused),
     *     EMSGSIZE (too long for a frame), ECANCELED (closed meanwhile), ...
     */
    public void send(byte[] payload) throws KovraException {
        Objects.requireNonNull(payload, "payload");
        Link l = linkOrThrow();
        l.lock.lock();
        try {
            l.rethrowFailure();
        } finally {
            l.lock.unlock();
        }
        NativeLibrary library = NativeLibrary.get();
        try {
            if (library.KOVRA_EnviarDados(payload, payload.length) != 1) throw KovraException.last(library);
        } finally {
            Reference.reachabilityFence(this);  // not cleaned while the send runs
        }
    }

    /** Sends text, UTF-8 encoded, as one frame; see {@link #send(byte[])}. */
    public void send(String text) throws KovraException {
        send(text.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * The next whole reply, or an empty array when none came within timeout
     * (zero or less: only what has already come).
     *
     * @throws KovraException ECANCELED when closed meanwhile, EINTR when the
     *     thread was interrupted (its interrupt status stays set)
     */
    public byte[] fetch(Duration timeout) throws KovraException {
        Objects.requireNonNull(timeout, "timeout");
        Link l = linkOrThrow();
        try {
            // A year stands for "no limit" without overflowing the clock.
            long wait = timeout.isNegative() ? 0
                    : timeout.compareTo(Duration.ofDays(365)) > 0 ? TimeUnit.DAYS.toNanos(365)
                    : timeout.toNanos();
            long deadline = System.nanoTime() + wait;
            int length;
            l.lock.lock();
            try {
                while (true) {
                    l.rethrowFailure();
                    if (l.closed) {
                        throw new KovraException(KovraException.ECANCELED,
                                "the KovraInterface was closed while fetch() waited");
                    }
                    if (!l.fetching && !l.lengths.isEmpty()) break;
                    long remaining = deadline - System.nanoTime();
                    if (remaining <= 0) return new byte[0];
                    try {
                        l.changed.awaitNanos(remaining);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        throw new KovraException(KovraException.EINTR, "fetch() was interrupted");
                    }
                }
                length = l.lengths.removeFirst();
                // Other fetches wait until these bytes are taken, so that
                // each takes the reply its length belongs to.
                l.fetching = true;
            } finally {
                l.lock.unlock();
            }
            try {
                return take(length);
            } finally {
                l.signal(() -> l.fetching = false);
            }
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    private static byte[] take(int length) throws KovraException {
        NativeLibrary library = NativeLibrary.get();
        try (Memory reply = new Memory(length)) {
            for (int taken = 0; taken < length; ) {
                // Announced replies are already waiting: one second is ample.
                int n = library.KOVRA_ObterRetorno(reply.share(taken), length - taken, 1);
                if (n <= 0) throw KovraException.last(library);
                taken += n;
            }
            return reply.getByteArray(0, length);
        }
    }

    private Link linkOrThrow() throws KovraException {
        if (openLink != link || link.closed) {
            throw new KovraException(KovraException.ENOTCONN, "this KovraInterface is closed");
        }
        return link;
    }

    @Override
    public String toString() {
        return "KovraInterface[" + (isOpen() ? "open" : "closed") + "]";
    }
}
