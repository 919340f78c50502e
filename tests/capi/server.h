/* A real kiv5 --headless for the C interface's tests: its program, libraries and catalogue
 * copied from the build's ready-to-run directory into a temp directory of its own, a fresh
 * SQLite database made from config/demo.sql, a port the system picks (Port=0 and a PortFile).
 * Test support only; one thread. */
#ifndef KIV_TESTS_CAPI_SERVER_H_
#define KIV_TESTS_CAPI_SERVER_H_

#include <sys/types.h>

typedef struct test_server {
  char dir[256];
  pid_t pid;
  int port;
} test_server;

/* Prepares and starts a server; `limits` is added to netlnk2.ini's [Limits] section ("" for
 * none). Returns 0 when it listens (within 15 s), -1 otherwise (with a reason on stderr). */
int server_start(test_server* s, const char* limits);
/* Kills the server (SIGKILL) and waits for it; the directory stays until server_remove. */
void server_kill(test_server* s);
/* Kills the server when it runs and removes its directory. */
void server_remove(test_server* s);

#endif /* KIV_TESTS_CAPI_SERVER_H_ */
