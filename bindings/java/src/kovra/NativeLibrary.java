// SPDX-License-Identifier: MIT
package kovra;

import com.sun.jna.Callback;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.util.Map;

/** The C functions of libkovra that the package calls, and where the library is found. */
interface NativeLibrary extends Library {
    /** void (*)(void *user, int link, int length): a link's reply callback. */
    interface ReplyCallback extends Callback {
        void invoke(Pointer user, int link, int length);
    }

    int KOVRA_Abrir(String device, int baud, ReplyCallback onReply, Pointer user);

    int KOVRA_AbrirConfigurado(ReplyCallback onReply, Pointer user);

    int KOVRA_Enviar(int link, byte[] payload, int length);

    int KOVRA_ObterResposta(int link, byte[] buffer, int capacity, int timeoutMs);

    int KOVRA_Fechar(int link);

    int KOVRA_UltimoErrno();

    int KOVRA_DetectarECF();

    int write_config(int port, int speed);

    String KOVRA_UltimoErro();

    String KOVRA_Versao();

    /** Loaded when first used. */
    final class Holder {
        static final NativeLibrary LIBRARY = load();

        private Holder() {}

        private static NativeLibrary load() {
            String name = System.getProperty("kovra.library");
            if (name == null || name.isEmpty()) name = System.getenv("KOVRA_LIBRARY");
            if (name == null || name.isEmpty()) name = "libkovra.so.1";
            try {
                // Paths and the library's reasons are UTF-8, whatever the locale.
                return Native.load(name, NativeLibrary.class,
                        Map.of(Library.OPTION_STRING_ENCODING, "UTF-8"));
            } catch (UnsatisfiedLinkError e) {
                UnsatisfiedLinkError failure = new UnsatisfiedLinkError("cannot load libkovra from '" + name
                        + "' (" + e.getMessage() + "); set the system property kovra.library"
                        + " or KOVRA_LIBRARY to the path of libkovra.so.1");
                failure.initCause(e);
                throw failure;
            }
        }
    }

    static NativeLibrary get() {
        return Holder.LIBRARY;
    }
}
