/* Loaded first into every process the application starts (LD_PRELOAD, set
 * by the application for its children): WebKit's web and network processes
 * see the page and the vault's secrets, and the kernel makes every program
 * dumpable again at execve, so each child turns itself undumpable before its
 * own code runs. The library then leaves the preload list, so that what the
 * child starts in turn (a terminal's shell) is left as it would be. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

static void drop_from_preload(void) {
  const char* list = getenv("LD_PRELOAD");
  if (list == NULL) return;
  size_t size = strlen(list) + 1;
  char* kept = malloc(size);
  if (kept == NULL) return;
  kept[0] = '\0';
  char* copy = strdup(list);
  if (copy == NULL) {
    free(kept);
    return;
  }
  char* save = NULL;
  for (char* item = strtok_r(copy, ": ", &save); item != NULL; item = strtok_r(NULL, ": ", &save)) {
    const char* slash = strrchr(item, '/');
    const char* name = slash != NULL ? slash + 1 : item;
    if (strcmp(name, "libquillmar-undumpable.so") == 0) continue;
    if (kept[0] != '\0') strcat(kept, ":");
    strcat(kept, item);
  }
  if (kept[0] == '\0') {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", kept, 1);
  }
  free(copy);
  free(kept);
}

__attribute__((constructor)) static void quillmar_undumpable(void) {
#ifdef QUILLMAR_TEST_HOOKS
  /* The window tests read the children's memory for what a lock leaves. */
  const char* keep = getenv("QUILLMAR_TEST_KEEP_DUMPABLE");
  if (keep == NULL || strcmp(keep, "1") != 0)
#endif
  {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) abort();
    const struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
  }
  drop_from_preload();
}
