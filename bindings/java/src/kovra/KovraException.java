package kovra;

import java.io.IOException;

/**
 * A failed libkovra call: the errno the library set (for example
 * {@link #ETIMEDOUT} for a silent printer, {@link #EPROTO} for one that refused
 * every transmission) and the library's one-line reason naming the file,
 * device or value involved.
 */
public class KovraException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Linux errno values that the library and this package report. */
    public static final int ENOENT = 2;
    public static final int EINTR = 4;
    public static final int EIO = 5;
    public static final int EAGAIN = 11;
    public static final int ENOMEM = 12;
    public static final int EACCES = 13;
    public static final int EBUSY = 16;
    public static final int ENODEV = 19;
    public static final int EINVAL = 22;
    public static final int ENOTTY = 25;
    public static final int EPIPE = 32;
    public static final int EDEADLK = 35;
    public static final int ENAMETOOLONG = 36;
    public static final int EPROTO = 71;
    public static final int EBADMSG = 74;
    public static final int EMSGSIZE = 90;
    public static final int ENOTCONN = 107;
    public static final int ETIMEDOUT = 110;
    public static final int EALREADY = 114;
    public static final int ECANCELED = 125;

    private final int errno;
    private final String reason;

    public KovraException(int errno, String reason) {
        super(reason + " (errno " + errno + ")");
        this.errno = errno;
        this.reason = reason;
    }

    /** The cause as an errno value (Linux numbering). */
    public int getErrno() {
        return errno;
    }

    /** The library's reason, one line. */
    public String getReason() {
        return reason;
    }

    /**
     * The calling thread's last failure; call right after the failed call. A
     * failure that left errno 0 is reported as EIO.
     */
    static KovraException last(NativeLibrary library) {
        int errno = com.sun.jna.Native.getLastError();  // before anything can change it
        String reason = library.KOVRA_UltimoErro();
        return new KovraException(errno != 0 ? errno : EIO,
                reason != null && !reason.isEmpty() ? reason : "libkovra call failed");
    }
}
