// SPDX-License-Identifier: MIT
package kovra;

import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.lang.ref.PhantomReference;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.reflect.UndeclaredThrowableException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.Arrays;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * One link of the library to one printer; any number may be open, one per
 * port. What a link does (replies one by one, hang-up, close from any thread)
 * is the library's, described in kovra.h and docs/languages.md.
 *
 * <p>{@code new KovraInterface()} opens the port and speed in KOVRA.ini (with
 * ports.ini for COMX and COMY) in the working directory;
 * {@code new KovraInterface(device, baud)} a device path at 9600, 19200,
 * 38400, 57600 or 115200 baud. Either throws {@link KovraException}.
 *
 * <p>The optional {@link ReplyListener} runs on the library's thread with the
 * length kovra.h gives kovra_on_reply. It may call every method,
 * {@link #close} included. Whatever it throws never reaches the library: the first one is
 * kept and thrown by the next {@link #send} or {@link #fetch} instead of
 * doing its work; the reply stays queued.
 *
 * <p>{@link #close} may run on any thread; what calls waiting on other
 * threads, and later ones, get is KOVRA_Fechar's, thrown as
 * {@link KovraException}. A KovraInterface that becomes garbage unclosed is
 * closed when the next one is made; at the JVM's exit its link is left to
 * the library.
 */
public final class KovraInterface implements AutoCloseable {
    /** What the library's thread shares with the object; found by its key. */
    private static final class Shared {
        final ReplyListener listener;
        final AtomicInteger link = new AtomicInteger();
        Throwable failure;  // thrown by the listener, not yet rethrown; guarded by this
        int running;        // listener calls under way; guarded by SHARED

        Shared(ReplyListener listener) {
            this.listener = listener;
        }

        synchronized void keep(Throwable t) {
            if (failure == null) failure = t;
        }

        void rethrowFailure() {
            Throwable f;
            synchronized (this) {
                f = failure;
                failure = null;
            }
            if (f == null) return;
            if (f instanceof RuntimeException r) throw r;
            if (f instanceof Error e) throw e;
            throw new UndeclaredThrowableException(f, "thrown by the reply listener");
        }

        /** Closes the link once; the entry goes once no callback can come. */
        void close(long key) {
            int l = link.getAndSet(0);
            if (l != 0) NativeLibrary.get().KOVRA_Fechar(l);
            SHARED.remove(key);
        }
    }

    /** Closes the link of a KovraInterface that became garbage unclosed. */
    private static final class Collected extends PhantomReference<KovraInterface> {
        final Shared shared;
        final long key;

        Collected(KovraInterface owner, Shared shared, long key) {
            super(owner, COLLECTED);
            this.shared = shared;
            this.key = key;
        }
    }

    private static final Map<Long, Shared> SHARED = new ConcurrentHashMap<>();
    private static final Map<Collected, Boolean> WATCHED = new ConcurrentHashMap<>();
    private static final ReferenceQueue<KovraInterface> COLLECTED = new ReferenceQueue<>();
    private static final AtomicLong KEYS = new AtomicLong();
    private static volatile boolean exiting;

    // One callback for the life of the JVM: the library may call it until
    // the last link is closed, so it must never be collected.
    private static final NativeLibrary.ReplyCallback RELAY = KovraInterface::relay;

    static {
        Native.setCallbackThreadInitializer(RELAY,
                new CallbackThreadInitializer(true, true, "kovra-replies"));
        // The library's thread must not call into a JVM that is going away.
        // A link whose listener is under way (maybe waiting for a lock the
        // exiting thread holds) is left to the library, which waits for
        // nothing at exit.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            synchronized (SHARED) {
                exiting = true;
            }
            SHARED.forEach((key, shared) -> {
                boolean idle;
                synchronized (SHARED) {
                    idle = shared.running == 0;
                }
                if (idle) shared.close(key);
            });
        }, "kovra-exit"));
    }

    private static void relay(Pointer user, int link, int length) {
        Shared shared;
        synchronized (SHARED) {
            shared = exiting ? null : SHARED.get(Pointer.nativeValue(user));
            if (shared == null) return;
            shared.running++;
        }
        try {
            if (shared.listener != null) shared.listener.onReply(length);
        } catch (Throwable t) {  // nothing may reach the library's thread
            shared.keep(t);
        } finally {
            synchronized (SHARED) {
                shared.running--;
            }
        }
    }

    private final Shared shared;
    private final long key;

    /** From KOVRA.ini (and ports.ini) in the working directory. */
    public KovraInterface() throws KovraException {
        this((ReplyListener) null);
    }

    /** From KOVRA.ini, with a listener (or null) told each reply's length. */
    public KovraInterface(ReplyListener listener) throws KovraException {
        this(listener, null, 0);
    }

    /** On a device path at 9600, 19200, 38400, 57600 or 115200 baud. */
    public KovraInterface(String device, int baud) throws KovraException {
        this(device, baud, null);
    }

    /** On a device path, with a listener (or null) told each reply's length. */
    public KovraInterface(String device, int baud, ReplyListener listener) throws KovraException {
        this(listener, Objects.requireNonNull(device, "device"), baud);
    }

    private KovraInterface(ReplyListener listener, String device, int baud) throws KovraException {
        for (Reference<?> gone; (gone = COLLECTED.poll()) != null; ) {
            Collected c = (Collected) gone;
            WATCHED.remove(c);
            c.shared.close(c.key);
        }
        NativeLibrary library = NativeLibrary.get();
        shared = new Shared(listener);
        key = KEYS.incrementAndGet();
        SHARED.put(key, shared);
        Pointer user = new Pointer(key);
        // Without a listener the library calls nothing: a reply read with
        // its ACK can then always be fetched once send returns (kovra.h).
        NativeLibrary.ReplyCallback relay = listener == null ? null : RELAY;
        int link = device == null ? library.KOVRA_AbrirConfigurado(relay, user)
                : library.KOVRA_Abrir(device, baud, relay, user);
        if (link == 0) {
            KovraException failure = KovraException.last(library);
            SHARED.remove(key);
            throw failure;
        }
        shared.link.set(link);
        WATCHED.put(new Collected(this, shared, key), Boolean.TRUE);
    }

    /** True until {@link #close}. */
    public boolean isOpen() {
        return shared.link.get() != 0;
    }

    /** The library's handle, for its C functions; 0 once closed. */
    public int link() {
        return shared.link.get();
    }

    /**
     * Closes the link (KOVRA_Fechar). Any thread, also inside the reply
     * listener; nothing when already closed.
     */
    @Override
    public void close() {
        shared.close(key);
    }

    /**
     * Sends payload as one frame and returns once the printer acknowledged it.
     *
     * @throws KovraException with the errno KOVRA_Enviar gives
     */
    public void send(byte[] payload) throws KovraException {
        Objects.requireNonNull(payload, "payload");
        shared.rethrowFailure();
        NativeLibrary library = NativeLibrary.get();
        if (library.KOVRA_Enviar(shared.link.get(), payload, payload.length) != 1) {
            throw KovraException.last(library);
        }
    }

    /** Sends text, UTF-8 encoded, as one frame; see {@link #send(byte[])}. */
    public void send(String text) throws KovraException {
        send(text.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * The next whole reply, or an empty array when none came within timeout
     * (zero or less: only what has already come; longer than
     * Integer.MAX_VALUE ms: until one comes).
     *
     * @throws KovraException with the errno KOVRA_ObterResposta gives (but
     *     EAGAIN, which is the empty array)
     */
    public byte[] fetch(Duration timeout) throws KovraException {
        Objects.requireNonNull(timeout, "timeout");
        shared.rethrowFailure();
        int timeoutMs = timeout.isNegative() ? 0
                : timeout.compareTo(Duration.ofMillis(Integer.MAX_VALUE)) > 0 ? -1
                : (int) timeout.toMillis();
        NativeLibrary library = NativeLibrary.get();
        byte[] reply = new byte[Constants.LINK_BUFFER_SIZE];
        int n = library.KOVRA_ObterResposta(shared.link.get(), reply, reply.length, timeoutMs);
        if (n > 0) return Arrays.copyOf(reply, n);
        KovraException failure = KovraException.last(library);
        if (failure.getErrno() == KovraException.EAGAIN) return new byte[0];
        throw failure;
    }

    @Override
    public String toString() {
        return "KovraInterface[" + (isOpen() ? "open" : "closed") + "]";
    }
}
