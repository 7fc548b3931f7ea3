// Printer detection: probes every port at every speed for an ACK.
#include "kovra.h"

extern "C" void detectarECF_signal_handler(int) {}
