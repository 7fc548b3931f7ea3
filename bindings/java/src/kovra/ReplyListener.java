// SPDX-License-Identifier: MIT
package kovra;

/**
 * Told the length of each reply, on the library's thread, once the reply can
 * be fetched. Keep it short: no further reply is taken from the line while it
 * runs.
 */
@FunctionalInterface
public interface ReplyListener {
    void onReply(int length);
}
