/* The floor for loading a context folder: walk DIR, take the size of every "*.md" file, read
 * them all into one fresh buffer sized from those sizes, and do nothing else.
 *   context_floor DIR [RUNS]
 * Prints "floor_ms <median> cpu_ms <median> bytes <read> files <n>" on one line: wall-clock
 * and processor time (user and system) per run. Each run allocates its buffer
 * anew and frees it afterwards, so it pays for touching fresh memory as the server does for the
 * text it keeps; the walk, the allocation and the reads are timed, the process start is not. */

#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_RUNS 64

struct file_list {
  char** paths;
  size_t count;
  size_t room;
  size_t bytes;
};

static struct file_list files;

static int has_markdown_name(const char* path) {
  const size_t length = strlen(path);
  return length >= 3 && strcmp(path + length - 3, ".md") == 0;
}

static int visit(const char* path, const struct stat* info, int type, struct FTW* where) {
  (void)where;
  if (type != FTW_F || !has_markdown_name(path)) {
    return 0;
  }
  if (files.count == files.room) {
    files.room = files.room == 0 ? 1024 : files.room * 2;
    files.paths = realloc(files.paths, files.room * sizeof *files.paths);
    if (files.paths == NULL) {
      return 1;
    }
  }
  files.paths[files.count] = strdup(path);
  files.count += 1;
  files.bytes += (size_t)info->st_size;
  return 0;
}

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* One run: the walk, one buffer for all the files, the reads. Returns the bytes read, or -1. */
static long run_once(const char* dir, double* elapsed_ms, double* cpu_ms) {
  const double start = now_ms(CLOCK_MONOTONIC);
  const double cpu_start = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (size_t i = 0; i < files.count; ++i) {
    free(files.paths[i]);
  }
  files.count = 0;
  files.bytes = 0;
  if (nftw(dir, visit, 32, FTW_PHYS) != 0) {
    return -1;
  }
  char* buffer = malloc(files.bytes + 1);
  if (buffer == NULL) {
    return -1;
  }
  size_t used = 0;
  for (size_t i = 0; i < files.count; ++i) {
    const int fd = open(files.paths[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ssize_t got;
    while (used < files.bytes &&
           (got = read(fd, buffer + used, files.bytes - used)) > 0) {
      used += (size_t)got;
    }
    close(fd);
  }
  *elapsed_ms = now_ms(CLOCK_MONOTONIC) - start;
  *cpu_ms = now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  /* Keep the reads from being optimised away. */
  volatile char sink = used > 0 ? buffer[used - 1] : 0;
  (void)sink;
  free(buffer);
  return (long)used;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: context_floor DIR [RUNS]\n");
    return 2;
  }
  int runs = argc == 3 ? atoi(argv[2]) : 9;
  if (runs < 1 || runs > MAX_RUNS) {
    runs = 9;
  }
  double times[MAX_RUNS];
  double cpu_times[MAX_RUNS];
  long bytes = 0;
  for (int i = 0; i < runs; ++i) {
    bytes = run_once(argv[1], &times[i], &cpu_times[i]);
    if (bytes < 0) {
      perror("context_floor");
      return 1;
    }
  }
  qsort(times, (size_t)runs, sizeof times[0], compare);
  qsort(cpu_times, (size_t)runs, sizeof cpu_times[0], compare);
  printf("floor_ms %.3f cpu_ms %.3f bytes %ld files %zu\n", times[runs / 2], cpu_times[runs / 2],
         bytes, files.count);
  return 0;
}
