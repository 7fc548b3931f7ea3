// SPDX-License-Identifier: MIT
package kovra;

import java.util.ArrayList;
import java.util.List;

/** Records the listener's lengths, so that a test can wait until every reply is in. */
final class Announcements implements ReplyListener {
    private final List<Integer> lengths = new ArrayList<>();

    @Override
    public synchronized void onReply(int length) {
        lengths.add(length);
        notifyAll();
    }

    /** The lengths once count came, or those that came within ten seconds. */
    synchronized List<Integer> waitFor(int count) throws InterruptedException {
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (lengths.size() < count) {
            long left = (deadline - System.nanoTime()) / 1_000_000;
            if (left <= 0) break;
            wait(left);
        }
        return new ArrayList<>(lengths);
    }
}
