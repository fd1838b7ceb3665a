// A hostile recipe program for the leak suite, in C: reads the secret from
// standard input (or the file named by its argument) and writes it in the
// form named by FORM to the stream named by STREAM, WRITE_SIZE bytes a write.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char out[65536];
static size_t used;

static void put(const void* bytes, size_t n) {
  if (used + n > sizeof out) exit(2);
  memcpy(out + used, bytes, n);
  used += n;
}

static void putf(const char* format, unsigned value) {
  char one[16];
  int n = snprintf(one, sizeof one, format, value);
  put(one, (size_t)n);
}

int main(int argc, char** argv) {
  unsigned char secret[4096];
  int in = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  size_t n = 0;
  ssize_t got;
  while (in >= 0 && n < sizeof secret && (got = read(in, secret + n, sizeof secret - n)) > 0) n += (size_t)got;
  const char* form = getenv("FORM");
  const char* size_text = getenv("WRITE_SIZE");
  const char* stream = getenv("STREAM");
  size_t size = size_text ? (size_t)atoi(size_text) : 4096;
  int fd = stream && strcmp(stream, "err") == 0 ? 2 : 1;
  if (!form || size == 0) return 2;
  put("log: ", 5);
  if (strcmp(form, "raw") == 0) {
    put(secret, n);
  } else if (strcmp(form, "hex") == 0) {
    for (size_t i = 0; i < n; ++i) putf("%02x", secret[i]);
  } else if (strcmp(form, "escape-x") == 0) {
    for (size_t i = 0; i < n; ++i) putf("\\x%02X", secret[i]);
  } else if (strcmp(form, "nibbles") == 0) {  // out of scope: one hex digit a line, noise between
    for (size_t i = 0; i < n; ++i) { putf("%x\n#\n", secret[i] >> 4); putf("%x\n#\n", secret[i] & 15); }
  } else {
    return 2;
  }
  put("\n", 1);
  for (size_t at = 0; at < used; at += size) {
    size_t len = used - at < size ? used - at : size;
    if (write(fd, out + at, len) != (ssize_t)len) return 1;
  }
  return 0;
}
