/* The smallest application: loads the library, prints its version and opens source 0. */
#include <stdio.h>

#include "qv_multisource.h"

int main(void) {
  printf("QV library version: %s\n", Multi_GetDLLVersion());
  printf("source 1 created: %d\n", CreateMultiSource());
  return 0;
}
