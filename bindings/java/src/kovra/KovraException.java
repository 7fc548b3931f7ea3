// SPDX-License-Identifier: MIT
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

    /** errno values that the library and this package report (see also {@link Constants}). */
    public static final int ENOENT = Constants.ENOENT;
    public static final int EINTR = Constants.EINTR;
    public static final int EIO = Constants.EIO;
    public static final int EAGAIN = Constants.EAGAIN;
    public static final int ENOMEM = Constants.ENOMEM;
    public static final int EACCES = Constants.EACCES;
    public static final int EBUSY = Constants.EBUSY;
    public static final int ENODEV = Constants.ENODEV;
    public static final int EINVAL = Constants.EINVAL;
    public static final int ENOTTY = Constants.ENOTTY;
    public static final int EPIPE = Constants.EPIPE;
    public static final int EDEADLK = Constants.EDEADLK;
    public static final int ENAMETOOLONG = Constants.ENAMETOOLONG;
    public static final int EPROTO = Constants.EPROTO;
    public static final int EBADMSG = Constants.EBADMSG;
    public static final int EMSGSIZE = Constants.EMSGSIZE;
    public static final int ENOTCONN = Constants.ENOTCONN;
    public static final int ETIMEDOUT = Constants.ETIMEDOUT;
    public static final int EALREADY = Constants.EALREADY;
    public static final int ECANCELED = Constants.ECANCELED;
    public static final int EBADF = Constants.EBADF;
    public static final int ECONNABORTED = Constants.ECONNABORTED;

    private final int errno;
    private final String reason;

    public KovraException(int errno, String reason) {
        super(reason + " (" + Constants.errnoName(errno) + ")");
        this.errno = errno;
        this.reason = reason;
    }

    /** The cause as an errno value; {@link Constants#errnoName} names it. */
    public int getErrno() {
        return errno;
    }

    /** The library's reason, one line. */
    public String getReason() {
        return reason;
    }

    /**
     * The calling thread's last failure; call right after the failed call. A
     * failure without an errno is reported as EIO.
     */
    static KovraException last(NativeLibrary library) {
        int errno = library.KOVRA_UltimoErrno();
        String reason = library.KOVRA_UltimoErro();
        return new KovraException(errno != 0 ? errno : EIO,
                reason != null && !reason.isEmpty() ? reason : "libkovra call failed");
    }
}
