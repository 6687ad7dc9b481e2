#include "vm/VMExec.h"

// Rewrites runs of common instructions into fused instructions. For now the code runs as loaded.
void CVMExec::optimise() {}
