/* Prints what a started program finds of itself: whether it is dumpable
 * and its LD_PRELOAD ("-" when unset or empty). */
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>

int main(void) {
  const char* preload = getenv("LD_PRELOAD");
  printf("%d %s", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
         preload != NULL && preload[0] != '\0' ? preload : "-");
  return 0;
}
