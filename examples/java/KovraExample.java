// SPDX-License-Identifier: MIT
/*
 * One exchange with the printer through kovra.jar: configure, send a
 * command, fetch the reply, tear down. Every failure throws KovraException.
 *
 *     java -cp /usr/share/java/kovra.jar KovraExample.java [DEVICE [TEXT]]
 *
 * Without DEVICE, KOVRA.ini (and ports.ini) in the current directory are used
 * as they are. With DEVICE, ports.ini (COMX = DEVICE, at most 19 characters,
 * may be relative) and KOVRA.ini (COMX, 9600) are written first.
 *
 * The library is the system property kovra.library (a path), else
 * $KOVRA_LIBRARY, else libkovra.so.1 from the system's library path.
 */
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.HexFormat;
import kovra.Kovra;
import kovra.KovraException;
import kovra.KovraInterface;

public class KovraExample {
    private static final int PORT_COMX = 4;
    private static final int SPEED_9600 = 0;
    private static final Duration REPLY_WAIT = Duration.ofSeconds(10);

    public static void main(String[] args) throws Exception {
        System.out.println("libkovra " + Kovra.version());
        String text = args.length > 1 ? args[1] : "STATUS";
        byte[] reply;
        try {
            if (args.length > 0) {
                if (args[0].getBytes(StandardCharsets.UTF_8).length > 19) {
                    System.err.println("device path longer than 19 characters: " + args[0]);
                    System.exit(1);
                }
                Files.writeString(Path.of("ports.ini"), args[0] + "\n");
                Kovra.writeConfig(PORT_COMX, SPEED_9600);
            }
            // From KOVRA.ini; new KovraInterface(DEVICE, 9600) would need no files.
            try (KovraInterface printer = new KovraInterface()) {
                printer.send(text);
                reply = printer.fetch(REPLY_WAIT);
            }
        } catch (KovraException e) {
            System.err.println("failed: " + e.getMessage());
            System.exit(1);
            return;
        }
        if (reply.length == 0) {
            System.err.println("no reply within " + REPLY_WAIT.toSeconds() + " s");
            System.exit(1);
        }
        System.out.println("reply (" + reply.length + " bytes): "
                + HexFormat.ofDelimiter(" ").withUpperCase().formatHex(reply));
    }
}
