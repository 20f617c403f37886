/* A stand-in libnuma. numa_run_on_node answers FAKE_NUMA_RESULT (default 0)
 * and records the node in FAKE_NUMA_CALL_LOG when set. With -DOMIT_RUN_ON_NODE
 * the library loads but lacks the symbol. */
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef OMIT_RUN_ON_NODE
EXPORT int numa_run_on_node(int node) {
    const char *path = getenv("FAKE_NUMA_CALL_LOG");
    if (path) {
        FILE *f = fopen(path, "a");
        if (f) {
            fprintf(f, "numa_run_on_node node=%d\n", node);
            fclose(f);
        }
    }
    const char *v = getenv("FAKE_NUMA_RESULT");
    return v ? atoi(v) : 0;
}
#else
EXPORT int numa_available(void) { return -1; }
#endif
