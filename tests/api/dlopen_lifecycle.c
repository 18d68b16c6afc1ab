/* Loads a built library as an application does, checks the source numbering and that
 * unloading really unmaps it and leaves no thread behind.
 *
 * With --calls first, threads call the exports without pause while the library is unloaded:
 * every call that began before the unload must end before the library's state goes, and every
 * later one must answer its failure value without touching that state. The library's
 * finalisation (__cxa_finalize, which the library's own code calls for it right after its
 * destructors, before the loader unmaps it) is taken over here: there the threads are made to
 * call every export once more, against an unloaded library, and to stop; the unmapping waits
 * for them, so that no call is left running in code that is gone. With --many-calls, the same
 * with several hundred threads: more than the library has call slots, so that threads share
 * them, and late calls keep every slot busy for a moment over and over. Either way the unload
 * must end without giving up on a call: its log must hold no "did not end" line. With
 * QV_UNLOAD_WAIT_MS set (the unload's bound, 0 for none), it may give up on the calls that
 * began before it, as it does with hundreds of callers on a busy machine: an unload by dlclose
 * then waits on for them (their code goes with it), and with --exit-during-calls, where the
 * process exits while its threads call, the unload at exit must free nothing once it gave up;
 * either way each of those calls must still return.
 *
 * With --idle-sources, many sources are created and only two have something open: the
 * unload may start threads for what is open, never one per source. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ThreadSanitizer keeps a thread of its own, which it may start at any time. */
#if defined(__SANITIZE_THREAD__)
#define QV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN 1
#endif
#endif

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

/* ----- threads started while the library unloads -------------------------------------------- */

/* This program's pthread_create comes before the C library's (and a sanitizer's) for every
 * module, the library's included: it counts the threads started while the count is on. */
static atomic_int g_counting_threads;
static atomic_int g_threads_started;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  if (atomic_load(&g_counting_threads)) atomic_fetch_add(&g_threads_started, 1);
  return real(thread, attr, start, arg);
}

/* ----- the exports called during the unload ---------------------------------------------- */

enum { kSourceNotFound = 10, kFailed = 0 };

typedef int32_t (*FnVoid)(void);
typedef const char* (*FnText)(void);
typedef int32_t (*FnId)(int32_t);
typedef uint8_t (*FnIdByte)(int32_t);
typedef const char* (*FnIdText)(int32_t);
typedef int32_t (*FnIdInt)(int32_t, int32_t);
typedef int32_t (*FnIdChar)(int32_t, char);
typedef int32_t (*FnIdBuffer)(int32_t, char*);
typedef int32_t (*FnIdRecord)(int32_t, void*);
typedef int32_t (*FnIdBytes)(int32_t, uint8_t, uint8_t);
typedef int32_t (*FnIdCommand)(int32_t, char*, int32_t);
typedef void (*FnIdLog)(int32_t, const char*, int32_t);
typedef void (*FnIdVoid)(int32_t);
typedef void (*FnInt)(int32_t);
typedef void (*FnConstText)(const char*);
typedef int32_t (*FnEnumerate)(char*, int32_t);

enum Shape {
  Void, Text, Id, IdByte, IdText, IdInt, IdChar, IdBuffer, IdRecord, IdBytes, IdCommand, IdLog, IdVoid,
  Int, ConstText, Enumerate
};

/* An export, how it is called, and the answer it must give once the library is unloaded
 * (`late`; ignored for exports without a result). */
struct Export {
  const char* name;
  enum Shape shape;
  intptr_t late;
  int32_t arg; /* the number of an IdInt export */
  void* fn;
};

static struct Export g_exports[] = {
    {"CreateMultiSource", Void, -1, 0, NULL},
    {"Multi_GetDLLVersion", Text, 0, 0, NULL},
    {"Multi_GetEnumerateDevicesErrorMsg", Text, 0, 0, NULL},
    {"Multi_EnumerateDevices", Enumerate, 0xFF, 0, NULL},
    {"Multi_Option", Int, 0, 0, NULL},
    {"Multi_DebugDefault", ConstText, 0, 0, NULL},
    {"Multi_StopSaveReportData", Id, kFailed, 0, NULL},
    {"Multi_StopSaveBinaryData", Id, kSourceNotFound, 0, NULL},
    {"Multi_SetCalibFactorFloatToInt", IdInt, kSourceNotFound, 5, NULL},
    {"Multi_GetCalibFactorFloatToInt", Id, 0, 0, NULL},
    {"Multi_GetReport", IdBuffer, kSourceNotFound, 0, NULL},
    {"Multi_GetReportStruct", IdRecord, kSourceNotFound, 0, NULL},
    {"Multi_GetToolsData", IdBuffer, kSourceNotFound, 0, NULL},
    {"Multi_GetTcpLog", IdBuffer, kSourceNotFound, 0, NULL},
    {"Multi_SendCommand", IdCommand, kSourceNotFound, 0, NULL},
    {"Multi_SetCommandLimit", IdInt, kSourceNotFound, 100, NULL},
    {"Multi_GetPendingCmdsCount", Id, 0, 0, NULL},
    {"Multi_SetDecimalSeparator", IdChar, kSourceNotFound, 0, NULL},
    {"Multi_SetHTB", IdInt, kSourceNotFound, 0, NULL},
    {"Multi_SetSend7016", IdInt, kSourceNotFound, 0, NULL},
    {"Multi_DebugFlags", IdBytes, kSourceNotFound, 0, NULL},
    {"Multi_GetOutputPath", IdText, 0, 0, NULL},
    {"Multi_DebugGetFilename", IdText, 0, 0, NULL},
    {"Multi_GetTcpServerError", IdText, 0, 0, NULL},
    {"Multi_StopTcpServer", Id, kSourceNotFound, 0, NULL},
    {"Multi_TcpReportLog", IdLog, 0, 0, NULL},
    {"Multi_CloseTcpLog", IdVoid, 0, 0, NULL},
    {"Multi_GetBufferAmount", Id, 0, 0, NULL},
    {"Multi_GetTransmitBufferAmount", Id, 0, 0, NULL},
    {"Multi_GetUserID", IdByte, 255, 0, NULL},
    {"Multi_IsFileDevice", Id, 0, 0, NULL},
    {"Multi_IsSerialDevice", Id, 0, 0, NULL},
    {"Multi_GetHardFeature", Id, 0, 0, NULL},
    {"Multi_HasFRam", Id, 0, 0, NULL},
    {"Multi_GetFirmwareVersion", Id, -1, 0, NULL},
    {"Multi_GetDeviceStartState", Id, 0, 0, NULL},
    {"Multi_ReadLPWData", Id, kSourceNotFound, 0, NULL},
    {"Multi_RequestConnectedUser", Id, kSourceNotFound, 0, NULL},
};
enum { kExports = sizeof g_exports / sizeof g_exports[0], kFewThreads = 8, kSomeThreads = 64, kManyThreads = 300 };
static int g_threads = kFewThreads;

/* Calls export k on source id; returns its answer as a number (a text as its address). */
static intptr_t call_export(int k, int32_t id) {
  char buffer[1024];
  unsigned char record[512];
  void* fn = g_exports[k].fn;
  switch (g_exports[k].shape) {
    case Void: return ((FnVoid)fn)();
    case Text: return (intptr_t)((FnText)fn)();
    case Id: return ((FnId)fn)(id);
    case IdByte: return ((FnIdByte)fn)(id);
    case IdText: return (intptr_t)((FnIdText)fn)(id);
    case IdInt: return ((FnIdInt)fn)(id, g_exports[k].arg);
    case IdChar: return ((FnIdChar)fn)(id, '.');
    case IdBuffer: return ((FnIdBuffer)fn)(id, buffer);
    case IdRecord: return ((FnIdRecord)fn)(id, record);
    case IdBytes: return ((FnIdBytes)fn)(id, 0, 0);
    case IdCommand:
      strcpy(buffer, "\x22");
      return ((FnIdCommand)fn)(id, buffer, 1);
    case IdLog: ((FnIdLog)fn)(id, "x", 0); return 0;
    case IdVoid: ((FnIdVoid)fn)(id); return 0;
    case Int: ((FnInt)fn)(0); return 0;
    case ConstText: ((FnConstText)fn)(""); return 0;
    case Enumerate: return ((FnEnumerate)fn)(buffer, 0);
  }
  return 0;
}

struct Worker {
  pthread_t thread;
  int index;
  int32_t ids[3];
  atomic_int current; /* the export in flight, -1 none */
  atomic_int done;
  int wrong;          /* the export that answered other than its failure value once unloaded, or -1 */
  intptr_t answer;
};

static struct Worker g_workers[kManyThreads];
/* 0: calling; 1: the library's destructors have run, one more round and stop. */
static atomic_int g_phase;
static atomic_int g_rounds_during;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static void* g_library_base;
static int g_exiting;
static char g_log_path[1024];
static int check_unload_log(const char* path, int may_give_up);
static int check_late_answers(void);
static void (*g_real_finalize)(void*);
static int g_hook_ran;

static void* worker_main(void* arg) {
  struct Worker* w = arg;
  for (int round = 0;; round++) {
    const int last = atomic_load(&g_phase) == 1;
    for (int i = 0; i < kExports; i++) {
      /* Each thread starts at another export, so that all kinds meet the unload. */
      const int k = (i + w->index * 5) % kExports;
      /* A new source at every call would fill the process; once unloaded it must answer -1. */
      if (k == 0 && !last) continue;
      const int32_t id = g_exports[k].shape <= Text || g_exports[k].shape >= Int ? -1 : w->ids[(i + round) % 3];
      atomic_store(&w->current, k);
      const intptr_t answer = call_export(k, id);
      if (last && g_exports[k].shape != IdLog && g_exports[k].shape != IdVoid && g_exports[k].shape != Int &&
          g_exports[k].shape != ConstText && answer != g_exports[k].late && w->wrong < 0) {
        w->wrong = k;
        w->answer = answer;
      }
    }
    atomic_store(&w->current, -1);
    if (last) break;
    if (round == 0) atomic_fetch_add(&g_rounds_during, 1);
  }
  pthread_mutex_lock(&g_lock);
  atomic_store(&w->done, 1);
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

/* Runs inside dlclose, after the library's destructors, before its code is unmapped: lets
 * every thread call every export once more and waits until all have stopped. A thread that
 * does not stop is stuck in an export, as a call is that took a lock the unload freed. */
static void library_unloaded(void) {
  g_hook_ran = 1;
  atomic_store(&g_phase, 1);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  pthread_mutex_lock(&g_lock);
  for (;;) {
    int running = 0;
    for (int t = 0; t < g_threads; t++) running += !atomic_load(&g_workers[t].done);
    if (!running) break;
    if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == ETIMEDOUT) {
      for (int t = 0; t < g_threads; t++) {
        const int k = atomic_load(&g_workers[t].current);
        if (!atomic_load(&g_workers[t].done))
          fprintf(stderr, "FAILED: thread %d never returned from %s after the unload\n", t,
                  k >= 0 ? g_exports[k].name : "(between calls)");
      }
      _exit(1);
    }
  }
  pthread_mutex_unlock(&g_lock);
  /* At the process's end this is the last of the library: its state (when it kept it) is left. */
  if (g_exiting) {
    for (int t = 0; t < g_threads; t++) pthread_join(g_workers[t].thread, NULL);
    const int failed = check_late_answers() || check_unload_log(g_log_path, getenv("QV_UNLOAD_WAIT_MS") != NULL);
    if (!failed) printf("1 passed, 0 failed\n");
    fflush(stdout);
    _exit(failed);
  }
}

/* Called by every module's own finalisation code with its handle (the library's right after
 * its destructors); reaches the C library's after the hook. */
void __cxa_finalize(void* dso) {
  if (!g_real_finalize) g_real_finalize = (void (*)(void*))dlsym(RTLD_NEXT, "__cxa_finalize");
  Dl_info info;
  if (g_library_base && dso && dladdr(dso, &info) && info.dli_fbase == g_library_base) library_unloaded();
  if (g_real_finalize) g_real_finalize(dso);
}

/* The unload's own log: source 0's main log, opened in a fresh folder. */
static int open_unload_log(void* lib, char* path, size_t size) {
  const char* (*set_output_path)(int32_t, const char*) =
      (const char* (*)(int32_t, const char*))dlsym(lib, "Multi_SetOutputPath");
  const char* (*debug)(int32_t, uint8_t, const char*) =
      (const char* (*)(int32_t, uint8_t, const char*))dlsym(lib, "Multi_Debug");
  CHECK(set_output_path && debug, "missing Multi_SetOutputPath or Multi_Debug");
  char folder[] = "/tmp/qv_unload_XXXXXX";
  CHECK(mkdtemp(folder) != NULL, "mkdtemp: %s", strerror(errno));
  CHECK(set_output_path(0, folder) == NULL, "Multi_SetOutputPath %s refused", folder);
  /* Its answer is in the result buffer, which the calling threads overwrite: not read. */
  debug(0, 1, "unload");
  snprintf(path, size, "%s/QV_DLL_LOG_unload.txt", folder);
  CHECK(access(path, F_OK) == 0, "no log %s", path);
  return 0;
}

/* The log after the unload: it must have got as far as freeing the sources without giving up
 * on a call on the way, or, where it may give up, have freed nothing once it did. */
static int check_unload_log(const char* path, int may_give_up) {
  FILE* f = fopen(path, "r");
  CHECK(f != NULL, "no unload log %s: %s", path, strerror(errno));
  char line[4096];
  int freed = 0, gave_up = 0, kept = 0;
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "TMultiList.Destroy")) freed = 1;
    if (strstr(line, "state is not freed")) kept = 1;
    if (strstr(line, "did not end")) {
      gave_up = 1;
      if (!may_give_up) fprintf(stderr, "unload log: %s", line);
    }
  }
  fclose(f);
  if (may_give_up) printf("the unload %s\n", gave_up ? "gave up on calls" : "saw every call end");
  if (may_give_up) {
    /* Only at the process's end may it leave its state; a dlclose waits for the calls instead. */
    CHECK(!kept || (g_exiting && gave_up), "the unload kept its state (log %s)", path);
    CHECK(kept || freed, "the unload log %s has no TMultiList.Destroy line", path);
    CHECK(!(kept && freed), "the unload gave up on calls and still freed the sources (log %s)", path);
  } else {
    CHECK(freed, "the unload log %s has no TMultiList.Destroy line", path);
    CHECK(!gave_up, "the unload gave up waiting for a call");
  }
  remove(path);
  *strrchr((char*)path, '/') = 0;
  rmdir(path);
  return 0;
}

static int unload_during_calls(void* lib, int32_t first, int32_t second) {
  for (int k = 0; k < kExports; k++) {
    g_exports[k].fn = dlsym(lib, g_exports[k].name);
    CHECK(g_exports[k].fn != NULL, "missing %s", g_exports[k].name);
  }
  Dl_info info;
  CHECK(dladdr(g_exports[0].fn, &info) && info.dli_fbase, "no base address of the library");
  g_real_finalize = (void (*)(void*))dlsym(RTLD_NEXT, "__cxa_finalize");
  CHECK(g_real_finalize != NULL, "no __cxa_finalize after this program's");
  atomic_store(&g_phase, 0);
  atomic_store(&g_rounds_during, 0);
  g_hook_ran = 0;
  for (int t = 0; t < g_threads; t++) {
    struct Worker* w = &g_workers[t];
    w->index = t;
    w->ids[0] = 0;
    w->ids[1] = first;
    w->ids[2] = second;
    atomic_store(&w->current, -1);
    atomic_store(&w->done, 0);
    w->wrong = -1;
    CHECK(pthread_create(&w->thread, NULL, worker_main, w) == 0, "pthread_create");
  }
  /* Every thread calls before the unload begins. */
  for (int i = 0; i < 60000 && atomic_load(&g_rounds_during) < g_threads; i++) usleep(1000);
  CHECK(atomic_load(&g_rounds_during) == g_threads, "the threads made no round of calls in 60 s");
  char* log_path = g_log_path;
  if (open_unload_log(lib, log_path, sizeof g_log_path) != 0) return 1;
  g_library_base = info.dli_fbase;
  /* The hook ends the process once the threads have stopped. */
  if (g_exiting) exit(0);
  /* Shown, not checked: how long the unload took with these threads calling. */
  struct timespec begin, end;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("unload with %d calling threads: %.1f s\n", g_threads,
         (double)(end.tv_sec - begin.tv_sec) + (double)(end.tv_nsec - begin.tv_nsec) / 1e9);
  g_library_base = NULL;
  CHECK(g_hook_ran, "the library's finalisation never reached this program's __cxa_finalize");
  for (int t = 0; t < g_threads; t++) pthread_join(g_workers[t].thread, NULL);
  if (check_late_answers() != 0) return 1;
  return check_unload_log(log_path, getenv("QV_UNLOAD_WAIT_MS") != NULL);
}

/* The threads' answers in their last round, made once the library's destructors had run. */
static int check_late_answers(void) {
  for (int t = 0; t < g_threads; t++) {
    const struct Worker* w = &g_workers[t];
    CHECK(w->wrong < 0, "after the unload %s answered %ld, not its failure value %ld",
          w->wrong >= 0 ? g_exports[w->wrong].name : "", (long)w->answer,
          w->wrong >= 0 ? (long)g_exports[w->wrong].late : 0L);
  }
  return 0;
}

enum { kIdleSources = 3000, kThreadsForWhatIsOpen = 8 };

/* Sources with nothing open cost the unload no thread: with thousands of them and two open
 * ones (simulators), the unload starts a few threads, not one each. */
static int unload_with_idle_sources(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL, "dlopen %s: %s", path, dlerror());
  int (*create)(void) = (int (*)(void))dlsym(lib, "CreateMultiSource");
  int (*open_connection)(int, char*, int) = (int (*)(int, char*, int))dlsym(lib, "Multi_OpenConnection");
  CHECK(create && open_connection, "missing exports");
  int last = 0;
  for (int i = 0; i < kIdleSources; i++) last = create();
  CHECK(last == kIdleSources, "the last source is %d", last);
  for (int id = 1; id <= 2; id++) {
    char connection[1024] = "DemoData";
    CHECK(open_connection(id, connection, 0) == 1, "opening DemoData: %s", connection);
  }
  atomic_store(&g_counting_threads, 1);
  CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());
  atomic_store(&g_counting_threads, 0);
  const int started = atomic_load(&g_threads_started);
  printf("threads started by the unload of %d sources, 2 of them open: %d\n", kIdleSources + 1, started);
  CHECK(started <= kThreadsForWhatIsOpen, "the unload started %d threads for %d sources", started, kIdleSources + 1);
  CHECK(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == NULL, "library still mapped after dlclose");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--idle-sources") == 0) {
    if (unload_with_idle_sources(argv[2]) != 0) return 1;
    printf("1 passed, 0 failed\n");
    return 0;
  }
  g_exiting = argc == 3 && strcmp(argv[1], "--exit-during-calls") == 0;
  /* Against a bound that has passed at once, a few dozen threads keep calls in flight. */
  const int some = g_exiting || (argc == 3 && strcmp(argv[1], "--calls-past-bound") == 0);
  const int many = some || (argc == 3 && strcmp(argv[1], "--many-calls") == 0);
  const int calls = many || (argc == 3 && strcmp(argv[1], "--calls") == 0);
  CHECK(argc == 2 || calls,
        "usage: %s [--calls | --many-calls | --calls-past-bound | --exit-during-calls | --idle-sources] <library>",
        argv[0]);
  if (many) g_threads = some ? kSomeThreads : kManyThreads;
  const char* path = argv[argc - 1];
  const int threads_before = thread_count();
  /* Loaded twice, so that a second load after an unload works too; once is enough for the
   * crowd of callers. */
  for (int round = 0; round < (many ? 1 : 2); round++) {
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
    if (calls) {
      if (unload_during_calls(lib, first, second) != 0) return 1;
    } else {
      CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());
    }
    CHECK(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == NULL, "library still mapped after dlclose");
#ifndef QV_TSAN
    /* A joined thread's task may still be listed for a moment while the system reaps it (on a
     * busy machine, and under an emulator, longer): one left running stays listed. */
    for (int i = 0; i < 10000 && thread_count() != threads_before; i++) usleep(1000);
    CHECK(thread_count() == threads_before, "threads: %d before, %d after", threads_before, thread_count());
#endif
  }
  printf("1 passed, 0 failed\n");
  return 0;
}
