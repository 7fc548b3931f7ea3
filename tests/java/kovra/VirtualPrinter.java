// SPDX-License-Identifier: MIT
package kovra;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** virtual_printer as a child process on a pseudo-terminal of its own. */
final class VirtualPrinter implements AutoCloseable {
    private final Process process;
    final String path;

    VirtualPrinter(String... options) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("kovra.test.virtualPrinter"));
        command.addAll(List.of(options));
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        // Its first line is the slave's path.
        BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String line;
        try {
            line = CompletableFuture.supplyAsync(() -> {
                try {
                    return out.readLine();
                } catch (Exception e) {
                    return null;
                }
            }).get(10, TimeUnit.SECONDS);
        } catch (Exception e) {
            line = null;
        }
        if (line == null || line.isEmpty()) {
            close();
            throw new IllegalStateException("virtual_printer printed no path");
        }
        path = line.trim();
    }

    @Override
    public void close() throws InterruptedException {
        process.destroy();
        if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    }
}
