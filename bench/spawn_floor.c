/* The C floor of one use_secret run: spawn the recipe's program in a session
 * of its own (as a run must: setsid also puts it in a new scheduling
 * autogroup where the kernel has those, which on a loaded machine costs
 * milliseconds of waiting for a CPU) with 32 bytes (as 64 hex digits) on its
 * standard input and its output on /dev/null, wait for it, and make the
 * three flushed atomic writes a run makes in the state directory (the
 * approval's use count, the ledger's running record, its final record):
 * each a new file written, fsynced, renamed into place and its directory
 * fsynced. One pass per process; prints {"ms":...} for the pass alone.
 *   usage: bench_spawn_floor DIR PROGRAM */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int atomic_write(int dir, const char* name, const char* text) {
  char temporary[256];
  snprintf(temporary, sizeof temporary, ".tmp-%d-%s", (int)getpid(), name);
  int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  size_t size = strlen(text);
  int ok = write(fd, text, size) == (ssize_t)size && fsync(fd) == 0;
  close(fd);
  if (!ok || renameat(dir, temporary, dir, name) != 0 || fsync(dir) != 0) return -1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_spawn_floor DIR PROGRAM\n");
    return 2;
  }
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    perror(argv[1]);
    return 1;
  }
  const double t0 = now_ms();
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* child_argv[] = {argv[2], NULL};
  char* child_env[] = {NULL};
  pid_t pid;
  if (posix_spawn(&pid, argv[2], &actions, &attributes, child_argv, child_env) != 0) return 1;
  close(in[0]);
  const char input[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  if (write(in[1], input, sizeof input - 1) != (ssize_t)(sizeof input - 1)) return 1;
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  const char record[] = "{\"format\":1,\"state\":\"running\"}\n";
  if (atomic_write(dir, "approval-floor.json", record) != 0 ||
      atomic_write(dir, "run-floor.json", record) != 0 ||
      atomic_write(dir, "run-floor.json", record) != 0) {
    perror("write");
    return 1;
  }
  printf("{\"ms\":%.3f}\n", now_ms() - t0);
  return 0;
}
