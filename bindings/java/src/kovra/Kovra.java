// SPDX-License-Identifier: MIT
package kovra;

/**
 * libkovra from Java: talk to a fiscal printer over an RS-232 line.
 *
 * <pre>{@code
 * try (KovraInterface printer = new KovraInterface("/dev/ttyUSB0", 9600)) {  // or new KovraInterface() from KOVRA.ini
 *     printer.send("STATUS");                                // throws KovraException unless acknowledged
 *     byte[] reply = printer.fetch(Duration.ofSeconds(10));  // one whole reply, empty when none came
 * }
 * }</pre>
 *
 * The shared library is the system property {@code kovra.library} (a path),
 * else {@code $KOVRA_LIBRARY}, else libkovra.so.1 from the system's library
 * search; it is loaded on first use, through JNA.
 */
public final class Kovra {
    /** The largest payload of a frame in either direction, and of one reply. */
    public static final int LINK_BUFFER_SIZE = Constants.LINK_BUFFER_SIZE;

    private Kovra() {}

    /**
     * Probes every port (COM1-COM4, COMX, COMY) at every speed and records the
     * first that answers in KOVRA.ini in the working directory. May take
     * minutes, and opens /dev/ttyS0-/dev/ttyS3.
     *
     * @throws KovraException when no printer answered or the file could not be written
     */
    public static void detect() throws KovraException {
        NativeLibrary library = NativeLibrary.get();
        if (library.KOVRA_DetectarECF() != 1) throw KovraException.last(library);
    }

    /**
     * Writes KOVRA.ini in the working directory for port index 0-5 (COM1-COM4,
     * COMX, COMY) and speed index 0-4 (9600, 19200, 38400, 57600, 115200).
     */
    public static void writeConfig(int port, int speed) throws KovraException {
        NativeLibrary library = NativeLibrary.get();
        if (library.write_config(port, speed) != 1) throw KovraException.last(library);
    }

    /** The version of the libkovra in use, "MAJOR.MINOR.PATCH". */
    public static String version() {
        return NativeLibrary.get().KOVRA_Versao();
    }
}
