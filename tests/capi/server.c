/* Sets up a private copy of a server in a temp directory and runs it as a child process.
   server_start copies the program files, writes the settings, fills the database, then forks and
   polls for the port file. The directory and pid in test_server link the calls: a start that fails
   later on leaves its directory behind, so server_remove is needed then too. The define must come
   before every include to have effect. */
#define _XOPEN_SOURCE 700

#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Returns a NUL-terminated buffer that the caller frees, or NULL; *len leaves out the NUL. */
static char* read_all(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  char* buf = NULL;
  size_t n = 0, cap = 0;
  if (f == NULL) return NULL;
  for (;;) {
    /* Keeps room for a full chunk and the NUL: the first pass allocates 8194 bytes, enough for two
       chunks. */
    if (n + 4096 + 1 > cap) {
      cap = (n + 4096 + 1) * 2;
      char* grown = realloc(buf, cap);
      if (grown == NULL) {
        free(buf);
        fclose(f);
        return NULL;
      }
      buf = grown;
    }
    size_t got = fread(buf + n, 1, 4096, f);
    n += got;
    if (got < 4096) break;
  }
  fclose(f);
  buf[n] = '\0';
  if (len != NULL) *len = n;
  return buf;
}

static int write_all(const char* path, const char* text, size_t len, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return -1;
  size_t done = 0;
  /* write may take fewer bytes than asked, so the rest is offered again. */
  while (done < len) {
    ssize_t w = write(fd, text + done, len - done);
    if (w <= 0) {
      close(fd);
      return -1;
    }
    done += (size_t)w;
  }
  return close(fd);
}

static int copy_from_bin(const test_server* s, const char* name, mode_t mode) {
  char from[512], to[512];
  size_t len = 0;
  snprintf(from, sizeof from, "%s/%s", KIV_BIN_DIR, name);
  snprintf(to, sizeof to, "%s/%s", s->dir, name);
  char* data = read_all(from, &len);
  if (data == NULL) return -1;
  int r = write_all(to, data, len, mode);
  free(data);
  return r;
}

static int write_text(const test_server* s, const char* name, const char* text) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", s->dir, name);
  return write_all(path, text, strlen(text), 0644);
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int server_start(test_server* s, const char* limits) {
  memset(s, 0, sizeof *s);
  /* With -1, server_kill does nothing if a step before the fork fails. */
  s->pid = -1;
  snprintf(s->dir, sizeof s->dir, "%s", "/tmp/kiv_capi_XXXXXX");
  if (mkdtemp(s->dir) == NULL) {
    perror("mkdtemp");
    return -1;
  }
  if (copy_from_bin(s, "kiv5", 0755) != 0 || copy_from_bin(s, "kivdao.so", 0755) != 0 ||
      copy_from_bin(s, "netlnk2.so", 0755) != 0 || copy_from_bin(s, "kiv5err.ini", 0644) != 0) {
    fprintf(stderr, "the server is not built in %s\n", KIV_BIN_DIR);
    return -1;
  }
  copy_from_bin(s, "kivdao.ini", 0644); /* optional */
  char netlnk[512];
  /* limits comes last, so its lines fall under [Limits]. */
  snprintf(netlnk, sizeof netlnk, "[Listen]\nPort=0\nPortFile=port\n[Limits]\n%s", limits);
  if (write_text(s, "kiv5.ini",
                 "[login]\nDB=shop.db\n"
                 "[Sets]\nNet=1\nSaveLog=1\nSaveUserLog=2\nSaveLogError=1\nSuppressMsg=1\n"
                 "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\nError=kiv5err.ini\n"
                 "Log=kiv5.log\nULog=kiv5user.log\nELog=kiv5err.log\n"
                 "[comments]\nDB=test shop\n") != 0 ||
      write_text(s, "netlnk2.ini", netlnk) != 0) {
    perror("writing the settings");
    return -1;
  }
  char path[512];
  char* sql = read_all(KIV_SOURCE_DIR "/config/demo.sql", NULL);
  sqlite3* db = NULL;
  snprintf(path, sizeof path, "%s/shop.db", s->dir);
  if (sql == NULL || sqlite3_open(path, &db) != SQLITE_OK ||
      sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "cannot make the database\n");
    free(sql);
    /* sqlite3_open can leave a handle even when it fails; closing NULL is harmless. */
    sqlite3_close(db);
    return -1;
  }
  free(sql);
  sqlite3_close(db);

  s->pid = fork();
  if (s->pid == 0) {
    char exe[512];
    /* The settings name their files by relative paths, so the child must run inside the directory. */
    if (chdir(s->dir) != 0) _exit(126);
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    snprintf(exe, sizeof exe, "%s/kiv5", s->dir);
    execl(exe, exe, "--headless", (char*)NULL);
    /* _exit skips the exit handlers and stdio buffers inherited from the test. */
    _exit(127);
  }
  if (s->pid < 0) return -1;
  snprintf(path, sizeof path, "%s/port", s->dir);
  /* 1500 rounds of 10 ms make the 15 s limit. */
  for (int i = 0; i < 1500; ++i) {
    size_t len = 0;
    char* text = read_all(path, &len);
    /* The final newline shows the number is complete; a half-written "48" of "4812" is read again
       later. */
    if (text != NULL && len > 0 && text[len - 1] == '\n') {
      s->port = atoi(text);
      free(text);
      return 0;
    }
    free(text);
    if (waitpid(s->pid, NULL, WNOHANG) == s->pid) {
      /* The child is already reaped here, so its pid must not be signalled later. */
      s->pid = -1;
      break;
    }
    sleep_ms(10);
  }
  fprintf(stderr, "the server did not start\n");
  return -1;
}

void server_kill(test_server* s) {
  /* The guard matters: kill with pid -1 would signal every process the user may signal. */
  if (s->pid > 0) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, NULL, 0);
    s->pid = -1;
  }
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

void server_remove(test_server* s) {
  server_kill(s);
  /* FTW_DEPTH visits contents before their directory, since remove needs it empty; FTW_PHYS does
     not follow symbolic links. */
  if (s->dir[0] != '\0') nftw(s->dir, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  s->dir[0] = '\0';
}
