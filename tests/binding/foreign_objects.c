/* SPDX-License-Identifier: MIT */
/* Another library that happens to export objects under the names libkovra
 * exports, with types and values of its own. */
static void foreign_callback(int length) { (void)length; }

long main_data = 42;
char DevX[4] = "abc";
void (*callbackRec)(int) = foreign_callback;
int internalreadFlag = 7;
unsigned char ackNakFlag = 9;

void (*foreign_callback_address(void))(int) { return foreign_callback; }
