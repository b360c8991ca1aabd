// The C entry point of KOVRELUpdateApply. The GUI subsystem has no console,
// and the mingw run-time still calls main for it.
#include "helper/helper_main.h"

int main() { return updater::helper_main(); }
