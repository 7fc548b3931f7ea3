// SPDX-License-Identifier: MIT
package kovra;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.ReentrantLock;

/** Exits with a link open while its listener waits for a lock that the exiting thread holds. */
final class ExitWhileListenerWaits {
    private ExitWhileListenerWaits() {}

    public static void main(String[] args) throws Exception {
        ReentrantLock held = new ReentrantLock();
        CountDownLatch waiting = new CountDownLatch(1);
        held.lock();
        KovraInterface link = new KovraInterface(args[0], 9600, length -> {
            waiting.countDown();
            held.lock();
            held.unlock();
        });
        link.send("X");
        waiting.await();
        System.exit(7);
    }
}
