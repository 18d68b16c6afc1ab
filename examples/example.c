/* The smallest application: opens the built-in simulator on source 0 and prints its reports.
 * Usage: qv_example [number of report lines, default 20] */
/* nanosleep is POSIX, not C11: declared by <time.h> only with this feature macro. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qv_multisource.h"

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? atoi(argv[1]) : 20;
  char buffer[QV_TEXT_BUFFER_SIZE];

  printf("QV library version: %s\n", Multi_GetDLLVersion());
  strcpy(buffer, "DemoData");
  if (Multi_OpenConnection(0, buffer, 0) != QV_Result_Ok) {
    fprintf(stderr, "opening DemoData failed: %s\n", buffer);
    return 1;
  }
  /* Fetch until nothing is waiting, then give the instrument time; stop after about a minute. */
  int got = 0;
  for (int rounds = 0; got < wanted && rounds < 600; rounds++) {
    for (;;) {
      const int result = Multi_GetReport(0, buffer);
      if (result != QV_Result_Ok) {
        fprintf(stderr, "Multi_GetReport: result %d: %s\n", result, buffer);
        Multi_CloseConnection(0);
        return 1;
      }
      if (buffer[0] == '\0') break;                /* nothing waiting */
      if (strcmp(buffer, "7000;") == 0) continue;  /* a report with nothing to show */
      printf("%s\n", buffer);
      if (++got == wanted) break;
    }
    sleep_ms(100);
  }
  Multi_CloseConnection(0);
  return got == wanted ? 0 : 1;
}
