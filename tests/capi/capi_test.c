/* The C interface of libkivclient (kivclient.h) from a C program, against the real server:
 * every reply kind, nulls, errors, pipelining, transport error frames, a server that goes away
 * in the middle of a request, timeouts and interrupts, TLS and logins. Usage: capi_test [case ...]
 * (no case: all of them); the closing line counts the cases passed and failed. */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <kivclient.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "server.h"

/* Runs a table of cases against one server that main starts, and reports each case from the change
   in this shared counter. A case opens its own handle, sends requests and tests the replies with
   CHECK, which counts a failure and goes on, or REQUIRE, which counts it and jumps to the case's
   cleanup. Cases that need special limits, TLS or a server that dies start a second server of
   their own, so that the shared one stays usable for the cases after them. */
static int failures;

/* For checks whose failure leaves the following lines able to run. The do/while wrapper makes the
   macro one statement, so it can stand under an if without braces, as in case_pipelining. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)
/* For conditions the following lines depend on. The enclosing function must have a label named
   done, and whatever is released there must be initialized before the first REQUIRE, because the
   jump can come from any of them. */
#define REQUIRE(cond)                                                      \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: required: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                          \
      goto done;                                                           \
    }                                                                      \
  } while (0)

/* `len` is read after `p` was got (the call that made `p` stores the length). */
static int text_is(const char* p, const size_t* len, const char* want) {
  /* The lengths are compared first, so memcmp never reads past the end of `want`. The length comes
     by pointer because C leaves the order of evaluating arguments open: passed by value, it could
     be read before the call in the neighbouring argument has stored it. */
  return *len == strlen(want) && memcmp(p, want, *len) == 0;
}

/* The monotonic clock does not jump when the system time is set, so the difference of two calls is
   a true duration. Only differences mean anything. */
static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A connected handle with the given timeout; NULL on failure. */
static kiv_conn* connect_to(int port, int timeout_ms) {
  /* The options serve only to create the handle and are destroyed before the connection is made.
     On a failed connect the message is printed before the handle that holds it is destroyed. */
  kiv_options* o = kiv_options_create();
  kiv_conn* c = NULL;
  if (o == NULL) return NULL;
  kiv_options_set_timeout_ms(o, timeout_ms);
  if (kiv_conn_create(o, &c) != KIV_OK) c = NULL;
  kiv_options_destroy(o);
  if (c != NULL && kiv_connect(c, "127.0.0.1", (uint16_t)port) != KIV_OK) {
    fprintf(stderr, "connect: %s\n", kiv_errmsg(c));
    kiv_conn_destroy(c);
    c = NULL;
  }
  return c;
}

/* Sends `sql` and receives its reply; NULL on failure. */
static kiv_result* query(kiv_conn* c, const char* sql) {
  /* An error reply from the server is still a reply: it comes back as a result of kind
     KIV_REPLY_ERROR, and NULL means only that sending or receiving failed. The caller destroys the
     result. Replies arrive in the order of the requests, so call this with nothing pending, or it
     returns the reply to an earlier request. */
  kiv_result* r = NULL;
  if (kiv_send_query(c, sql, strlen(sql), NULL) != KIV_OK || kiv_receive(c, &r) != KIV_OK) {
    fprintf(stderr, "query %s: %s\n", sql, kiv_errmsg(c));
    return NULL;
  }
  return r;
}

/* Takes one connection through the reply kinds in turn. Each result is destroyed before `r` is
   overwritten, and the cleanup destroys whatever `r` holds last, so `r` must never keep a
   destroyed result across a REQUIRE that can jump. The update and the new table t1 change the
   shared server's database, which later cases see too. */
static void case_reply_kinds(int port) {
  kiv_conn* c = connect_to(port, 10000);
  kiv_result* r = NULL;
  size_t len = 0;
  REQUIRE(c != NULL);

  /* A table: names, type codes, sizes and typed values. */
  r = query(c, "select id, name, price, stock, active, note from item order by id");
  REQUIRE(r != NULL && kiv_result_kind(r) == KIV_REPLY_TABLE);
  CHECK(kiv_result_column_count(r) == 6 && kiv_result_row_count(r) == 4);
  CHECK(text_is(kiv_result_column_name(r, 1, &len), &len, "name"));
  CHECK(kiv_result_column_type(r, 0) == 'i' && kiv_result_column_type(r, 1) == 's');
  CHECK(kiv_result_column_size(r, 1) == 40);
  CHECK(kiv_result_column_type(r, 2) == 'c' && kiv_result_column_type(r, 4) == 'b');
  CHECK(kiv_result_column_type(r, 5) == 'm');
  CHECK(kiv_value_type(r, 0, 0) == KIV_VALUE_INT && kiv_value_int(r, 0, 0) == 1);
  CHECK(text_is(kiv_value_text(r, 0, 1, &len), &len, "Green tea"));
  CHECK(kiv_value_type(r, 0, 2) == KIV_VALUE_CURRENCY && kiv_value_double(r, 0, 2) == 3.5);
  CHECK(kiv_value_type(r, 0, 4) == KIV_VALUE_BOOL && kiv_value_int(r, 0, 4) == 1);
  CHECK(kiv_value_int(r, 3, 4) == 0);
  CHECK(kiv_value_is_null(r, 1, 5) && kiv_value_type(r, 1, 5) == KIV_VALUE_NULL);
  CHECK(text_is(kiv_value_text(r, 1, 5, &len), &len, "")); /* a null reads as an empty text */
  /* Out of range reads as missing. */
  CHECK(kiv_value_type(r, 9, 0) == KIV_VALUE_NULL && kiv_value_int(r, 0, 9) == 0);
  CHECK(kiv_result_column_type(r, 99) == 0);
  /* The exact reply bytes: length field, tag "S". */
  {
    const uint8_t* b = kiv_result_bytes(r, &len);
    /* The length test comes first so that the indexed bytes exist. The length field counts the
       whole reply, itself included, low byte first: a reply of 300 bytes starts with 44 and 1, and
       44 + 1 * 256 = 300. Only two of its bytes are put together here, which is enough for replies
       below 65536 bytes. */
    CHECK(len > 17 && b[4] == 'S' && (size_t)(b[0] | b[1] << 8) == len);
  }
  kiv_result_destroy(r);

  /* Dates and nulls in a text column. */
  r = query(c, "select name, city, since from customer order by id");
  REQUIRE(r != NULL && kiv_result_kind(r) == KIV_REPLY_TABLE);
  {
    int32_t y = 0, m = 0, d = 0;
    CHECK(kiv_value_type(r, 0, 2) == KIV_VALUE_DATE);
    CHECK(kiv_value_date(r, 0, 2, &y, &m, &d) == 1 && y == 2024 && m == 3 && d == 15);
    /* Column 0 holds text, so the call reports 0, where the date column before it reported 1. */
    CHECK(kiv_value_date(r, 0, 0, &y, &m, &d) == 0);
    CHECK(kiv_value_is_null(r, 2, 1));
    CHECK(kiv_value_type(r, 1, 1) == KIV_VALUE_TEXT);
  }
  kiv_result_destroy(r);

  /* A stored read, a message, an error reply, the information reply. */
  r = query(c, "stored item_list");
  REQUIRE(r != NULL);
  CHECK(kiv_result_kind(r) == KIV_REPLY_TABLE && kiv_result_row_count(r) == 3);
  kiv_result_destroy(r);
  r = query(c, "update item set stock = stock + 1 where id = 2");
  REQUIRE(r != NULL);
  CHECK(kiv_result_kind(r) == KIV_REPLY_MESSAGE);
  CHECK(text_is(kiv_result_text(r, &len), &len, "All Ok"));
  kiv_result_destroy(r);
  r = query(c, "script create table t1 (a integer)\nGO\ninsert into t1 (a) values (5)");
  REQUIRE(r != NULL);
  CHECK(kiv_result_kind(r) == KIV_REPLY_MESSAGE);
  kiv_result_destroy(r);
  r = query(c, "select * from no_such_table");
  REQUIRE(r != NULL);
  CHECK(kiv_result_kind(r) == KIV_REPLY_ERROR);
  CHECK(text_is(kiv_result_text(r, &len), &len,
                "The read request failed in the database engine\nno such table: no_such_table"));
  /* The reason is the part of the error text after its first line, without the general sentence
     about the failed read. */
  CHECK(text_is(kiv_result_reason(r, &len), &len, "no such table: no_such_table"));
  CHECK(kiv_result_column_count(r) == 0);
  kiv_result_destroy(r);
  /* The next REQUIRE can jump to the cleanup before kiv_receive has stored anything, and the old
     pointer would then be destroyed twice. */
  r = NULL;
  REQUIRE(kiv_send_info(c, NULL) == KIV_OK && kiv_receive(c, &r) == KIV_OK);
  CHECK(kiv_result_kind(r) == KIV_REPLY_INFO && kiv_result_engine(r) == '2');
  CHECK(text_is(kiv_result_text(r, &len), &len, "test shop"));
  CHECK(kiv_result_frame_type(r) == KIV_FRAME_INFO);
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
}

static void case_user_field_and_raw_mode(int port) {
  kiv_conn* c = connect_to(port, 10000);
  kiv_result* r = NULL;
  /* The first statement with its semicolon and line break is exactly 10 bytes long, the width of
     the user field. Sent without a user field, those 10 bytes are taken for the user, and "select
     2 as y" is left to run, which is why the value expected below is 2 and not 1. */
  const char* two = "select 1;\nselect 2 as y";
  REQUIRE(c != NULL);
  /* With a user field the text is one statement (refused: text after its end). */
  r = query(c, two);
  REQUIRE(r != NULL);
  CHECK(kiv_result_kind(r) == KIV_REPLY_ERROR);
  kiv_result_destroy(r);
  r = NULL;
  /* Without one the server takes "select 1;\n" for the user and runs the rest. */
  REQUIRE(kiv_send_query_as(c, two, strlen(two), KIV_USER_NONE, NULL, 0, NULL) == KIV_OK);
  REQUIRE(kiv_receive(c, &r) == KIV_OK);
  CHECK(kiv_result_kind(r) == KIV_REPLY_TABLE && kiv_value_int(r, 0, 0) == 2);
  kiv_result_destroy(r);
  r = NULL;
  /* This sets the user on the handle, for the requests that name none themselves, such as those
     query() sends; kiv_send_query_as above gave it for a single request. */
  REQUIRE(kiv_set_user(c, KIV_USER_NAMED, "ann", 3) == KIV_OK);
  r = query(c, "select 7 as x");
  REQUIRE(r != NULL);
  CHECK(kiv_value_int(r, 0, 0) == 7);
  {
    uint8_t* p = NULL;
    size_t n = 0;
    char* err = NULL;
    CHECK(kiv_build_payload("select 1", 8, KIV_USER_NAMED, "ann", 3, &p, &n, &err) == KIV_OK);
    /* 19 bytes are 10 for the user field ("ann" and 7 blanks), 8 for the text and 1 for a closing
       zero byte. The comparison covers that zero too, since the literal ends with one. */
    CHECK(n == 19 && memcmp(p, "ann       select 1", 19) == 0);
    CHECK(kiv_payload_has_user_field(p, n) == 1);
    kiv_free(p);
    CHECK(kiv_build_payload("hello world text", 16, KIV_USER_NAMED, "ann", 3, &p, &n, &err) ==
          KIV_OK);
    CHECK(memcmp(p, "          hello", 15) == 0); /* no request: a blank user field */
    kiv_free(p);
    CHECK(kiv_build_payload("select 1", 8, KIV_USER_NAMED, "elevenbytes", 11, &p, &n, &err) ==
          KIV_EUSAGE);
    /* `p` still held the address freed above, so this also shows that the failing call sets it to
       NULL itself. The error text belongs to the caller and is released with kiv_free, like a
       payload. */
    CHECK(p == NULL && err != NULL && strstr(err, "not 1 to 10 bytes") != NULL);
    kiv_free(err);
  }
  CHECK(strlen(kiv_login_name()) >= 1 && strlen(kiv_login_name()) <= 10);
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
}

/* Walks one handle from unconnected to connected and tells the refusals apart: KIV_EUSAGE for bad
   arguments, KIV_EIO for a handle without a connection, KIV_ESTATE for a receive with nothing
   sent. The order matters, because the same kiv_receive call gives KIV_EIO before the connect and
   KIV_ESTATE after it. */
static void case_usage_errors(int port) {
  kiv_conn* c = NULL;
  kiv_result* r = NULL;
  kiv_options* o = kiv_options_create();
  REQUIRE(o != NULL);
  CHECK(kiv_options_set_timeout_ms(o, 0) == KIV_EUSAGE);
  CHECK(kiv_options_set_max_reply(o, 1) == KIV_EUSAGE);
  CHECK(kiv_options_set_user(o, 7, NULL, 0) == KIV_EUSAGE);
  CHECK(kiv_options_set_user(o, KIV_USER_NAMED, "", 0) == KIV_EUSAGE);
  CHECK(kiv_options_set_user(o, KIV_USER_NAMED, "bob", 3) == KIV_OK);
  CHECK(kiv_conn_create(o, NULL) == KIV_EUSAGE);
  REQUIRE(kiv_conn_create(o, &c) == KIV_OK);
  CHECK(kiv_is_connected(c) == 0 && kiv_pending(c) == 0);
  CHECK(kiv_send_query(c, "select 1", 8, NULL) == KIV_EIO);
  CHECK(strcmp(kiv_errmsg(c), "not connected") == 0);
  CHECK(kiv_receive(c, &r) == KIV_EIO && r == NULL);
  CHECK(kiv_connect(c, NULL, 1) == KIV_EUSAGE);
  REQUIRE(kiv_connect(c, "localhost", (uint16_t)port) == KIV_OK);
  /* The refused connect just before left a message; a successful call must clear it. */
  CHECK(strcmp(kiv_errmsg(c), "") == 0);
  CHECK(kiv_receive(c, &r) == KIV_ESTATE && r == NULL); /* nothing sent */
  CHECK(kiv_send_query(c, "", 0, NULL) == KIV_EUSAGE);
  CHECK(strcmp(kiv_errmsg(c), "the request text is empty") == 0);
  CHECK(kiv_send_query(c, NULL, 5, NULL) == KIV_EUSAGE);
  CHECK(kiv_send_query_as(c, "select 1", 8, KIV_USER_NAMED, "12345678901", 11, NULL) == KIV_EUSAGE);
  CHECK(kiv_set_user(c, 9, NULL, 0) == KIV_EUSAGE);
  CHECK(kiv_pending(c) == 0 && kiv_is_usable(c) == 1); /* nothing was sent */
  CHECK(kiv_send_query(NULL, "x", 1, NULL) == KIV_EUSAGE);
  CHECK(strcmp(kiv_status_text(KIV_ETIMEOUT), "timed out") == 0);
  CHECK(kiv_result_kind(NULL) == 0 && kiv_result_row_count(NULL) == 0);
  kiv_conn_destroy(NULL);
  kiv_result_destroy(NULL);
  kiv_options_destroy(NULL);
  {
    /* Decoding bytes given by the program: a reply cut short is malformed, with the place. */
    static const uint8_t cut[] = {0x35, 0, 0, 0, 'S', 2, 0, 0, 0};
    REQUIRE(kiv_decode(KIV_FRAME_QUERY, 5, cut, sizeof cut, &r) == KIV_OK);
    CHECK(kiv_result_kind(r) == KIV_REPLY_MALFORMED && kiv_result_id(r) == 5);
    /* The offset is that of the first byte that is not there: 9 bytes were given, at offsets 0 to
       8, so it is 9. */
    CHECK(kiv_result_error_offset(r) == sizeof cut);
    CHECK(strstr(kiv_result_text(r, NULL), "malformed reply at offset 9: truncated") != NULL);
    kiv_result_destroy(r);
    r = NULL;
    CHECK(kiv_decode(KIV_FRAME_QUERY, 0, NULL, 3, &r) == KIV_EUSAGE && r == NULL);
  }
  {
    /* A message that tells the rows changed, one that only looks like it, and plain "All Ok". */
    static const struct {
      const char* bytes;
      int64_t rows;
    } messages[] = {
        {"\x1C\0\0\0SAll Ok\nRows changed: 42", 42},
        {"\x1C\0\0\0SAll Ok\nRows changed: 4x", -1},
        {"\x0B\0\0\0SAll Ok", -1},
    };
    for (size_t i = 0; i < sizeof messages / sizeof messages[0]; ++i) {
      /* The length is taken from the first byte because the texts contain zero bytes, where strlen
         would stop. For the first message 0x1C is 28: 4 bytes of length, the tag, and 23
         characters of text. The cast to uint8_t keeps a length above 127 from turning negative
         where char is signed. */
      size_t n = (size_t)(uint8_t)messages[i].bytes[0];
      REQUIRE(kiv_decode(KIV_FRAME_QUERY, 1, messages[i].bytes, n, &r) == KIV_OK);
      CHECK(kiv_result_kind(r) == KIV_REPLY_MESSAGE);
      /* -1 means that the message gives no count; "4x" must not be read as 4. */
      CHECK(kiv_result_rows_changed(r) == messages[i].rows);
      kiv_result_destroy(r);
      r = NULL;
    }
  }
  {
    int32_t y, m, d;
    kiv_date_from_day_number(693594, &y, &m, &d);
    /* The two day numbers fit one count of days: 730120 - 693594 = 36526, the days from 30
       December 1899 to 1 January 2000. */
    CHECK(y == 1899 && m == 12 && d == 30);
    CHECK(kiv_day_number_from_date(2000, 1, 1) == 730120);
  }
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
  kiv_options_destroy(o);
}

static void case_pipelining(int port) {
  /* An enumerator is a constant expression in C, which the size of a static array needs; a const
     int would not do. */
  enum { kCount = 300 };
  static uint32_t ids[kCount];
  kiv_conn* c = connect_to(port, 10000);
  kiv_result* r = NULL;
  REQUIRE(c != NULL);
  /* Everything is sent before the first receive, so all 300 requests are in flight together.
     Numbers divisible by 7 (0, 7, ... 294) are information requests, 43 of them, and the others
     are queries that select their own number. The receiving loop repeats the same test on `i` to
     know which kind to expect, so the two must change together. */
  for (int i = 0; i < kCount; ++i) {
    char sql[64];
    int n = snprintf(sql, sizeof sql, "select %d as n", i);
    int st = i % 7 == 0 ? kiv_send_info(c, &ids[i]) : kiv_send_query(c, sql, (size_t)n, &ids[i]);
    REQUIRE(st == KIV_OK);
    if (i > 0) CHECK(ids[i] != ids[i - 1]);
  }
  CHECK(kiv_pending(c) == kCount);
  for (int i = 0; i < kCount; ++i) {
    REQUIRE(kiv_receive(c, &r) == KIV_OK);
    /* Id, kind and value together prove the order: a reply swapped with a neighbour's would fail
       here even if both were queries. */
    CHECK(kiv_result_id(r) == ids[i]);
    if (i % 7 == 0) {
      CHECK(kiv_result_kind(r) == KIV_REPLY_INFO);
    } else {
      CHECK(kiv_result_kind(r) == KIV_REPLY_TABLE && kiv_value_int(r, 0, 0) == i);
    }
    kiv_result_destroy(r);
    r = NULL;
  }
  CHECK(kiv_pending(c) == 0);
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
}

static void case_transport_error_frames(int port) {
  kiv_conn* c = connect_to(port, 10000);
  kiv_conn* second = NULL;
  kiv_result* r = NULL;
  /* The cleanup calls server_remove even when a REQUIRE jumps before this server was started, so
     the structure must hold zeroes from the beginning. The other cases with their own server do
     the same. */
  test_server small = {0};
  size_t len = 0;
  REQUIRE(c != NULL);
  REQUIRE(kiv_send_frame(c, 'Z', "x", 1, NULL) == KIV_OK);
  REQUIRE(kiv_receive(c, &r) == KIV_OK);
  CHECK(kiv_result_kind(r) == KIV_REPLY_TRANSPORT_ERROR && kiv_result_transport_code(r) == 3);
  CHECK(text_is(kiv_result_text(r, &len), &len, "Unknown request type"));
  CHECK(kiv_result_frame_type(r) == KIV_FRAME_ERROR);
  kiv_result_destroy(r);
  r = query(c, "select 1 as x"); /* the connection goes on */
  CHECK(r != NULL && kiv_value_int(r, 0, 0) == 1);
  kiv_result_destroy(r);
  r = NULL;
  kiv_conn_destroy(c);
  /* The REQUIRE for the second server can jump to the cleanup, which must not destroy this handle
     again. */
  c = NULL;

  /* One connection at most: the second gets code 6 with id 0, which answers what it sent. */
  REQUIRE(server_start(&small, "MaxConnections=1\n") == 0);
  /* The order of the two connects decides who is refused: the first takes the only place.
     Connecting still succeeds for the second, and the refusal reaches it as a reply to
     kiv_receive. */
  c = connect_to(small.port, 10000);
  second = connect_to(small.port, 10000);
  REQUIRE(c != NULL && second != NULL);
  REQUIRE(kiv_send_query(second, "select 1", 8, NULL) == KIV_OK);
  REQUIRE(kiv_send_query(second, "select 2", 8, NULL) == KIV_OK);
  REQUIRE(kiv_receive(second, &r) == KIV_OK);
  CHECK(kiv_result_kind(r) == KIV_REPLY_TRANSPORT_ERROR && kiv_result_transport_code(r) == 6);
  /* Two requests were sent and one reply received, yet nothing is pending: a frame with id 0
     belongs to no single request and settles all of them. */
  CHECK(kiv_result_id(r) == 0 && kiv_pending(second) == 0);
  kiv_result_destroy(r);
  r = query(c, "select 1 as x");
  CHECK(r != NULL && kiv_result_kind(r) == KIV_REPLY_TABLE);
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
  kiv_conn_destroy(second);
  server_remove(&small);
}

/* A read that runs until the engine's time limit (30 s) stops it. */
static const char kLongRead[] =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";

static void case_timeout_then_server_gone(int port) {
  (void)port;
  test_server s = {0};
  kiv_conn* c = NULL;
  kiv_result* r = NULL;
  double start;
  /* A server of its own, because this case kills it and the shared one must go on for the others. */
  REQUIRE(server_start(&s, "") == 0);
  c = connect_to(s.port, 300);
  REQUIRE(c != NULL);
  REQUIRE(kiv_send_query(c, kLongRead, strlen(kLongRead), NULL) == KIV_OK);
  start = now_s();
  CHECK(kiv_receive(c, &r) == KIV_ETIMEOUT && r == NULL);
  /* 5 s lies well above the 300 ms timeout, to allow for a slow machine, and well below the 30 s
     after which the engine itself would end the read. */
  CHECK(now_s() - start < 5);
  CHECK(strcmp(kiv_errmsg(c), "timed out waiting for the reply") == 0);
  CHECK(kiv_is_connected(c) == 1 && kiv_pending(c) == 1); /* the reply may still come */
  /* The server goes away while the request is in hand: a clear failure, at once. */
  server_kill(&s);
  start = now_s();
  CHECK(kiv_receive(c, &r) == KIV_EIO && r == NULL);
  CHECK(now_s() - start < 5);
  CHECK(strcmp(kiv_errmsg(c), "the server closed the connection") == 0);
  /* The lost connection takes the pending request with it, unlike the timeout above, which kept
     both. */
  CHECK(kiv_is_connected(c) == 0 && kiv_pending(c) == 0);
  CHECK(kiv_send_query(c, "select 1", 8, NULL) == KIV_EIO);
  /* Nobody listens any more. */
  CHECK(kiv_connect(c, "127.0.0.1", (uint16_t)s.port) == KIV_ECONNECT);
  CHECK(strstr(kiv_errmsg(c), "cannot connect to 127.0.0.1:") != NULL);
done:
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
  server_remove(&s);
}

static void case_interrupt(int port) {
  /* -1 marks an end that was never opened, so that the cleanup closes only real descriptors. */
  int p[2] = {-1, -1};
  kiv_conn* c = connect_to(port, 10000);
  kiv_result* r = NULL;
  double start;
  REQUIRE(c != NULL && pipe(p) == 0);
  REQUIRE(kiv_set_interrupt_fd(c, p[0]) == KIV_OK);
  REQUIRE(kiv_send_query(c, kLongRead, strlen(kLongRead), NULL) == KIV_OK);
  /* The byte is in the pipe before kiv_receive starts, so the interrupt needs no second thread and
     no timing: the descriptor is readable as soon as the wait begins. */
  REQUIRE(write(p[1], "x", 1) == 1);
  start = now_s();
  CHECK(kiv_receive(c, &r) == KIV_EINTERRUPTED && r == NULL);
  CHECK(now_s() - start < 5);
  CHECK(kiv_is_connected(c) == 0); /* the reply can no longer be matched */
done:
  kiv_conn_destroy(c);
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

/* A peer that is not this protocol: the frame does not parse, the connection is closed. */
static void case_not_this_protocol(int port) {
  (void)port;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  kiv_conn* c = NULL;
  kiv_result* r = NULL;
  /* Must not be positive until fork has returned a child, because the cleanup kills only then:
     kill with -1 would signal every process the user may signal. */
  pid_t child = -1;
  struct sockaddr_in a;
  socklen_t alen = sizeof a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  REQUIRE(listener >= 0 && bind(listener, (struct sockaddr*)&a, sizeof a) == 0);
  /* Port 0 in the zeroed address lets the system choose a free one, and getsockname reads back
     which. Listening before the fork means the client can connect even if the child has not
     reached accept yet. */
  REQUIRE(listen(listener, 1) == 0 && getsockname(listener, (struct sockaddr*)&a, &alen) == 0);
  child = fork();
  if (child == 0) {
    int s = accept(listener, NULL, NULL);
    char buf[64];
    if (s >= 0 && read(s, buf, sizeof buf) > 0) {
      static const char kHttp[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      if (write(s, kHttp, sizeof kHttp - 1) < 0) _exit(1);
    }
    /* Keeps the connection open, so that the client fails on the bytes it got and not on a closed
       connection. The parent kills the child when it is done and does not wait for the sleep to
       end. */
    sleep(5);
    /* _exit leaves the stdio buffers copied from the parent unflushed; exit could print its
       earlier "ok:" lines a second time. */
    _exit(0);
  }
  c = connect_to(ntohs(a.sin_port), 5000);
  REQUIRE(c != NULL);
  REQUIRE(kiv_send_query(c, "select 1", 8, NULL) == KIV_OK);
  CHECK(kiv_receive(c, &r) == KIV_EPROTOCOL && r == NULL);
  CHECK(strstr(kiv_errmsg(c), "does not speak this protocol") != NULL);
  CHECK(kiv_is_connected(c) == 0);
done:
  kiv_conn_destroy(c);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
  }
  if (listener >= 0) close(listener);
}

/* A handle with TLS (trusting `ca`) and a login; connected, or its status in *status. */
static kiv_conn* secure_connect(int port, const char* ca, const char* user, const char* password,
                                int* status) {
  /* Unlike connect_to, this returns the handle even when the connect fails, so that the caller can
     read the message and must still destroy it. With NULL the status is left as it was. */
  kiv_options* o = kiv_options_create();
  kiv_conn* c = NULL;
  if (o == NULL) return NULL;
  kiv_options_set_timeout_ms(o, 10000);
  kiv_options_set_tls(o, 1);
  kiv_options_set_tls_ca(o, ca);
  kiv_options_set_login(o, user, password);
  if (kiv_conn_create(o, &c) != KIV_OK) c = NULL;
  kiv_options_destroy(o);
  if (c != NULL) *status = kiv_connect(c, "localhost", (uint16_t)port);
  return c;
}

/* TLS and a login through the C interface, against a server that takes TLS only and logins of
 * a user made with kiv5 --add-user. */
static void case_tls_and_login(int port) {
  /* mkdtemp writes the real name over the X's, so this must be an array and not a pointer to a
     literal. Certificates, configuration and user file all go into this directory, which the
     cleanup removes. */
  char dir[] = "/tmp/kivcapi-tls-XXXXXX";
  char cmd[1024], ca[512], other[512], limits[2048];
  test_server secure = {0};
  kiv_conn* c = NULL;
  kiv_result* r = NULL;
  kiv_options* o = NULL;
  int status = -1;
  FILE* f = NULL;
  (void)port;
  REQUIRE(mkdtemp(dir) != NULL);
  snprintf(cmd, sizeof cmd, "%s/scripts/make-test-certs %s >/dev/null 2>&1", KIV_SOURCE_DIR, dir);
  REQUIRE(system(cmd) == 0);
  snprintf(cmd, sizeof cmd, "%s/netlnk2.ini", dir);
  REQUIRE((f = fopen(cmd, "w")) != NULL);
  fprintf(f, "[Login]\nUsers=%s/users\n", dir);
  fclose(f);
  /* The password goes in on standard input, and setsid gives the program a session without a
     controlling terminal, so it cannot ask there. With -w, setsid waits and passes on the exit
     status, which becomes that of the pipeline and so of system(). */
  snprintf(cmd, sizeof cmd,
           "printf 'tea for two\\n' | setsid -w %s/kiv5 --config %s --add-user ann >/dev/null",
           KIV_BIN_DIR, dir);
  REQUIRE(system(cmd) == 0);
  /* The Users path is the one written to netlnk2.ini above: --add-user fills the file that this
     server then reads its logins from. */
  snprintf(limits, sizeof limits,
           "\n[TLS]\nMode=required\nCertificate=%s/server.pem\nKey=%s/server.key\n"
           "[Login]\nUsers=%s/users\nRequired=*\nFailDelay=1\n",
           dir, dir, dir);
  REQUIRE(server_start(&secure, limits) == 0);
  snprintf(ca, sizeof ca, "%s/ca.pem", dir);
  snprintf(other, sizeof other, "%s/other-ca.pem", dir);

  c = secure_connect(secure.port, ca, "ann", "tea for two", &status);
  REQUIRE(c != NULL);
  CHECK(status == KIV_OK && kiv_is_encrypted(c) == 1);
  r = query(c, "select 1 as x");
  CHECK(r != NULL && kiv_result_kind(r) == KIV_REPLY_TABLE && kiv_value_int(r, 0, 0) == 1);
  kiv_result_destroy(r);
  r = NULL;
  kiv_conn_destroy(c);

  c = secure_connect(secure.port, ca, "ann", "tea for three", &status);
  REQUIRE(c != NULL);
  CHECK(status == KIV_ELOGIN && kiv_is_connected(c) == 0);
  CHECK(strstr(kiv_errmsg(c), "Login failed") != NULL);
  kiv_conn_destroy(c);

  c = secure_connect(secure.port, other, "ann", "tea for two", &status);
  REQUIRE(c != NULL);
  /* The password is right here, so the refusal comes from the authority alone, and it is a
     connection error and not a failed login. */
  CHECK(status == KIV_ECONNECT && strstr(kiv_errmsg(c), "not trusted") != NULL);
  kiv_conn_destroy(c);
  c = NULL;

  o = kiv_options_create();
  REQUIRE(o != NULL);
  CHECK(kiv_options_set_login(o, "a,b", "pw") == KIV_EUSAGE); /* not a login name */
  CHECK(kiv_options_set_login(o, "elevenbytes", "pw") == KIV_EUSAGE);
  CHECK(kiv_options_set_login(o, NULL, NULL) == KIV_OK); /* no login */
  CHECK(kiv_options_set_tls(NULL, 1) == KIV_EUSAGE);
done:
  kiv_options_destroy(o);
  kiv_result_destroy(r);
  kiv_conn_destroy(c);
  /* The server goes before the directory, because its configuration names files in there. */
  server_remove(&secure);
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) fprintf(stderr, "cannot remove %s\n", dir);
}

typedef struct test_case {
  const char* name;
  void (*run)(int port);
} test_case;

/* The names are what the command line is matched against, and the cases run in this order whatever
   the order of the arguments. Each gets the port of the shared server; those that bring their own
   peer ignore it. */
static const test_case kCases[] = {
    {"reply_kinds", case_reply_kinds},
    {"user_field_and_raw_mode", case_user_field_and_raw_mode},
    {"usage_errors", case_usage_errors},
    {"pipelining", case_pipelining},
    {"transport_error_frames", case_transport_error_frames},
    {"timeout_then_server_gone", case_timeout_then_server_gone},
    {"interrupt", case_interrupt},
    {"not_this_protocol", case_not_this_protocol},
    {"tls_and_login", case_tls_and_login},
};

int main(int argc, char** argv) {
  test_server s;
  int passed = 0, failed = 0;
  const size_t n = sizeof kCases / sizeof kCases[0];
  /* Some cases write to a connection whose other end is gone. Without this the signal could end
     the whole program instead of letting the write return an error. */
  signal(SIGPIPE, SIG_IGN);
  if (server_start(&s, "") != 0) {
    server_remove(&s);
    return 1;
  }
  for (size_t i = 0; i < n; ++i) {
    int wanted = argc < 2;
    /* The matches are or-ed together, so a case named twice still runs once. */
    for (int a = 1; a < argc; ++a) wanted |= strcmp(argv[a], kCases[i].name) == 0;
    if (!wanted) continue;
    const int before = failures;
    kCases[i].run(s.port);
    if (failures == before) {
      ++passed;
      printf("ok: %s\n", kCases[i].name);
    } else {
      ++failed;
      printf("FAILED: %s\n", kCases[i].name);
    }
  }
  server_remove(&s);
  for (int a = 1; a < argc; ++a) {
    /* A misspelt name counts as a failure, so that a run which skipped what was asked for does not
       end with status 0. */
    int known = 0;
    for (size_t i = 0; i < n; ++i) known |= strcmp(argv[a], kCases[i].name) == 0;
    if (!known) {
      printf("unknown case: %s\n", argv[a]);
      ++failed;
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
