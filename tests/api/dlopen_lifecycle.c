/* Loads a built library as an application does, checks the source numbering and that
 * unloading really unmaps it and leaves no thread behind. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int thread_count(void) {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  struct dirent* e;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      fprintf(stderr, "FAILED: " __VA_ARGS__); \
      fprintf(stderr, "\n");                \
      return 1;                             \
    }                                       \
  } while (0)

int main(int argc, char** argv) {
  CHECK(argc == 2, "usage: %s <library>", argv[0]);
  const char* path = argv[1];
  const int threads_before = thread_count();
  for (int round = 0; round < 2; round++) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != NULL, "dlopen %s: %s", path, dlerror());
    int (*create)(void) = (int (*)(void))dlsym(lib, "CreateMultiSource");
    const char* (*version)(void) = (const char* (*)(void))dlsym(lib, "Multi_GetDLLVersion");
    CHECK(create && version, "missing exports");
    CHECK(strcmp(version(), "21.2.4 26-06-03") == 0, "version text '%s'", version());
    int (*open_connection)(int, char*, int) = (int (*)(int, char*, int))dlsym(lib, "Multi_OpenConnection");
    CHECK(open_connection != NULL, "missing Multi_OpenConnection");
    int first = create();
    int second = create();
    CHECK(first == 1 && second == 2, "CreateMultiSource gave %d then %d", first, second);
    /* A simulator left open: unloading must stop its thread. */
    char connection[1024] = "DemoData";
    CHECK(open_connection(second, connection, 0) == 1, "opening DemoData: %s", connection);
    CHECK(thread_count() > threads_before, "the simulator runs no thread of its own");
    /* Enumeration starts libusb, whose threads must end at unload too. */
    int (*enumerate)(char*, int) = (int (*)(char*, int))dlsym(lib, "Multi_EnumerateDevices");
    CHECK(enumerate != NULL, "missing Multi_EnumerateDevices");
    char names[1024];
    enumerate(names, 3);
    CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());
    CHECK(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == NULL, "library still mapped after dlclose");
    CHECK(thread_count() == threads_before, "threads: %d before, %d after", threads_before, thread_count());
  }
  printf("1 passed, 0 failed\n");
  return 0;
}
