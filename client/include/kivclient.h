/* kivclient.h: the C interface of libkivclient, the client library of the kiv5 request server.
 *
 * A program connects to the server over TCP, sends database requests (reads, edit blocks,
 * scripts, stored reads) and information requests, and receives each reply decoded: a table of
 * typed values, a message, an error reply with the server's text, or a transport error frame
 * with its code. docs/c-api.md is the reference; docs/protocol.md and docs/replies.md describe
 * the bytes on the wire.
 *
 * Conventions:
 * - Handles are opaque: kiv_options (connection settings), kiv_conn (one connection),
 *   kiv_result (one reply). Each is made by a kiv_*_create call or handed out by kiv_receive /
 *   kiv_decode, and released by its kiv_*_destroy call (which accepts NULL).
 * - Every call that can fail returns a kiv_status: KIV_OK (0) or a failure. After a failure of a
 *   call on a kiv_conn, kiv_errmsg() gives its text until the next call on that handle. Calls
 *   without a handle give their text through `char** errmsg` (set to a string to release with
 *   kiv_free, or left untouched on success), as LevelDB's C interface does.
 * - Buffers go in and come out as pointer plus length; texts handed out are also terminated by a
 *   zero byte (the length counts the bytes before it; a text may contain zero bytes of its own).
 *   Pointers into a result stay valid until that result is destroyed.
 * - Value accessors (kiv_result_*, kiv_value_*) never fail: an index out of range reads as a
 *   missing value (KIV_VALUE_NULL, 0, an empty text).
 * - No C++ type and no exception crosses this interface; running out of memory is KIV_ENOMEM.
 *
 * Threads: a handle is used by one thread at a time; different handles are independent and may
 * be used on different threads at once. A kiv_options object may be shared by threads that only
 * read it (kiv_conn_create copies it). kiv_result objects are plain data: after they are handed
 * out, any thread may read them, several at once.
 */
#ifndef KIVCLIENT_H_
#define KIVCLIENT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_VERSION_MAJOR 1
#define KIV_VERSION_MINOR 0

/* Status of a call. */
typedef enum kiv_status {
  KIV_OK = 0,
  KIV_EUSAGE = 1,       /* a bad argument: NULL handle, empty text, user name not 1..10 bytes */
  KIV_ECONNECT = 2,     /* the server could not be reached (name unknown, refused) */
  KIV_EIO = 3,          /* not connected, the connection broke, or the server closed it */
  KIV_ETIMEOUT = 4,     /* the server did not answer in time */
  KIV_EPROTOCOL = 5,    /* the peer sent something that is not this protocol (closed) */
  KIV_EINTERRUPTED = 6, /* the interrupt descriptor became readable during a wait (closed) */
  KIV_ENOMEM = 7,       /* out of memory */
  KIV_ESTATE = 8,       /* the call does not fit the handle's state (nothing awaits a reply) */
  KIV_ELOGIN = 9        /* the server refused the login (wrong user or password; closed) */
} kiv_status;

/* The text of a status ("timed out", ...); static, never NULL. */
const char* kiv_status_text(int status);

/* The library's version as "MAJOR.MINOR.PATCH"; static. */
const char* kiv_version(void);

/* Releases memory handed out through `char** errmsg` or kiv_build_payload. NULL is ignored. */
void kiv_free(void* p);

/* ---- Options ------------------------------------------------------------------------------ */

/* Who a database request is sent for: the 10-byte user field in front of its text. */
typedef enum kiv_user_mode {
  KIV_USER_LOGIN = 0, /* the login name of the process's real user (the default) */
  KIV_USER_NAMED = 1, /* a name given by the caller, 1 to 10 bytes */
  KIV_USER_NONE = 2   /* no user field: the bare text, as old clients sent it (raw mode) */
} kiv_user_mode;

typedef struct kiv_options kiv_options;

/* Settings of a connection: timeout 30000 ms, largest reply 1 GiB, user KIV_USER_LOGIN, no
 * interrupt descriptor, no TLS, no login. NULL when out of memory. */
kiv_options* kiv_options_create(void);
void kiv_options_destroy(kiv_options* options);
/* Bounds connecting and every single send and receive, in milliseconds (1 .. INT32_MAX). */
int kiv_options_set_timeout_ms(kiv_options* options, int timeout_ms);
/* The largest reply payload accepted (16 .. 2^31); a larger announced reply is KIV_EPROTOCOL. */
int kiv_options_set_max_reply(kiv_options* options, uint32_t bytes);
/* The user field of requests that name none (see kiv_set_user). */
int kiv_options_set_user(kiv_options* options, int mode, const char* name, size_t name_len);
/* A descriptor (for example the reading end of a pipe that a signal handler writes to) whose
 * readability ends any wait with KIV_EINTERRUPTED; -1 for none. Not owned. */
int kiv_options_set_interrupt_fd(kiv_options* options, int fd);

/* TLS: with `enabled` not 0, kiv_connect performs a TLS handshake (TLS 1.2 or later) after
 * connecting, checks the server's certificate against the CA file (kiv_options_set_tls_ca) or,
 * without one, the system's trusted CAs, and checks that the certificate names the host given
 * to kiv_connect (its DNS name, or its IP address). A failed handshake or check is
 * KIV_ECONNECT with the reason in kiv_errmsg. */
int kiv_options_set_tls(kiv_options* options, int enabled);
/* A PEM file of the CAs to trust instead of the system's; NULL for the system's. Copied. */
int kiv_options_set_tls_ca(kiv_options* options, const char* ca_file);
/* With `insecure` not 0 the server's certificate is not checked at all: anybody on the way can
 * read and change the traffic. For tests only. */
int kiv_options_set_tls_insecure(kiv_options* options, int insecure);
/* A client certificate (PEM, the chain) and its key (PEM; NULL: in the certificate's file) to
 * present; servers with a client CA log such a client in as the certificate's common name. */
int kiv_options_set_tls_client_cert(kiv_options* options, const char* cert_file,
                                    const char* key_file);
/* Logs in as `user` (1 to 10 letters, digits, "_", "-", ".", "@") with `password` after
 * connecting, by the SCRAM-SHA-256 exchange (the password never crosses the wire); NULL or ""
 * for no login. A refused login is KIV_ELOGIN from kiv_connect, and the connection is closed.
 * The requests of a connection that logs in go out for that user (kiv_set_user overrides it;
 * the server writes the logged-in name in any case). KIV_EUSAGE for an unusable name. */
int kiv_options_set_login(kiv_options* options, const char* user, const char* password);

/* ---- Connections -------------------------------------------------------------------------- */

typedef struct kiv_conn kiv_conn;

/* Makes an unconnected handle with a copy of `options` (NULL: the defaults). KIV_OK with *out
 * set, to release with kiv_conn_destroy; KIV_EUSAGE or KIV_ENOMEM with *out NULL. */
int kiv_conn_create(const kiv_options* options, kiv_conn** out);
/* Closes the connection (replies still on their way are lost) and releases the handle. */
void kiv_conn_destroy(kiv_conn* conn);

/* Connects to `host` (a name or an address, IPv4 or IPv6) and `port`, closing any connection
 * the handle had. KIV_ECONNECT, KIV_ETIMEOUT or KIV_EINTERRUPTED on failure. */
int kiv_connect(kiv_conn* conn, const char* host, uint16_t port);
/* Closes the connection; requests not yet answered are forgotten. */
void kiv_close(kiv_conn* conn);
/* 1 when the handle has an open connection, else 0. */
int kiv_is_connected(const kiv_conn* conn);
/* 1 when the handle's connection runs over TLS, else 0. */
int kiv_is_encrypted(const kiv_conn* conn);
/* 1 when the connection is open and the server has not closed its side (an idle connection the
 * server ended, for example), else 0; does not wait. */
int kiv_is_usable(kiv_conn* conn);
/* The text of the last failed call on this handle; "" when none failed. Valid until the next
 * call on the handle. */
const char* kiv_errmsg(const kiv_conn* conn);
/* Number of requests sent and not yet answered. */
size_t kiv_pending(const kiv_conn* conn);

/* Sets the handle's user field, used by kiv_send_query (KIV_EUSAGE for a bad mode or name). */
int kiv_set_user(kiv_conn* conn, int mode, const char* name, size_t name_len);
/* Sets the interrupt descriptor (see kiv_options_set_interrupt_fd). */
int kiv_set_interrupt_fd(kiv_conn* conn, int fd);

/* ---- Requests ----------------------------------------------------------------------------- */

/* Request frame types. */
#define KIV_FRAME_QUERY 0x51 /* "Q": a database request */
#define KIV_FRAME_INFO 0x52  /* "R": an information request */
#define KIV_FRAME_ERROR 0x58 /* "X": a transport error (replies only) */

/* Sends a database request: the text (select, with, explain, stored, update, delete, insert or
 * script ...; without a terminating zero) behind the handle's user field. The id given to the
 * request is stored in *id when id is not NULL. KIV_EUSAGE for an empty text; KIV_EIO,
 * KIV_ETIMEOUT or KIV_EINTERRUPTED when it cannot be sent. */
int kiv_send_query(kiv_conn* conn, const char* text, size_t text_len, uint32_t* id);
/* The same with the user field given here instead of the handle's. */
int kiv_send_query_as(kiv_conn* conn, const char* text, size_t text_len, int user_mode,
                      const char* name, size_t name_len, uint32_t* id);
/* Sends an information request (payload: one zero byte). */
int kiv_send_info(kiv_conn* conn, uint32_t* id);
/* Sends a frame of any type with exactly these payload bytes (nothing added). */
int kiv_send_frame(kiv_conn* conn, uint8_t type, const void* payload, size_t payload_len,
                   uint32_t* id);

/* The payload kiv_send_query_as sends for this text and user field: the user field (or none),
 * the text and a zero byte. When the server would not read the name as a user field (the text
 * is no request it knows), the field is 10 blanks, so the text is refused whatever the name
 * begins with. KIV_OK with *out (release with kiv_free) and *out_len set; KIV_EUSAGE with
 * *errmsg set for an empty text or a bad name. */
int kiv_build_payload(const char* text, size_t text_len, int user_mode, const char* name,
                      size_t name_len, uint8_t** out, size_t* out_len, char** errmsg);
/* 1 when the server takes the first 10 bytes of this request payload (its terminating zero
 * included) as a user field, else 0. */
int kiv_payload_has_user_field(const void* payload, size_t payload_len);
/* The login name the library sends for KIV_USER_LOGIN (at most 10 bytes, never empty). */
const char* kiv_login_name(void);

/* ---- Replies ------------------------------------------------------------------------------ */

typedef struct kiv_result kiv_result;

/* What a result is. */
typedef enum kiv_kind {
  KIV_REPLY_TABLE = 1,           /* columns and rows */
  KIV_REPLY_MESSAGE = 2,         /* "S" and a text, for example "All Ok" */
  KIV_REPLY_ERROR = 3,           /* "E" and the server's error text */
  KIV_REPLY_INFO = 4,            /* the answer to an information request */
  KIV_REPLY_TRANSPORT_ERROR = 5, /* an "X" frame: a code and a text */
  KIV_REPLY_MALFORMED = 6,       /* bytes that do not decode; the text says why, and where */
  KIV_REPLY_UNDECODED = 7        /* from kiv_receive_frame: the bytes only */
} kiv_kind;

/* Receives the reply to the oldest request not yet answered and decodes it. KIV_OK with *out
 * set (release with kiv_result_destroy) whenever a reply frame arrived for it, whatever its
 * kind: a reply whose bytes do not decode is a KIV_REPLY_MALFORMED result, and the connection
 * goes on. KIV_ESTATE when nothing awaits a reply; KIV_EIO, KIV_ETIMEOUT, KIV_EINTERRUPTED or
 * KIV_EPROTOCOL (a frame that does not parse, or the id of another request; the connection is
 * closed) with *out NULL. A transport error frame with id 0 (the server gave up on the
 * connection: too many connections, broken framing) answers every request still pending: it is
 * returned once, and kiv_pending is 0 after it. */
int kiv_receive(kiv_conn* conn, kiv_result** out);
/* The same without decoding: the result is KIV_REPLY_UNDECODED, with its frame type, id and
 * bytes (for kiv_decode later, or for programs that only want the bytes). */
int kiv_receive_frame(kiv_conn* conn, kiv_result** out);
/* Decodes the payload of one reply frame of `frame_type` ("Q" database reply, "R" information
 * reply, "X" transport error) as kiv_receive does. KIV_OK with *out set (possibly
 * KIV_REPLY_MALFORMED); KIV_EUSAGE (NULL bytes with a length) or KIV_ENOMEM with *out NULL. */
int kiv_decode(uint8_t frame_type, uint32_t id, const void* bytes, size_t len, kiv_result** out);
void kiv_result_destroy(kiv_result* result);

int kiv_result_kind(const kiv_result* result);
/* The reply frame's type ("Q", "R" or "X") and id. */
uint8_t kiv_result_frame_type(const kiv_result* result);
uint32_t kiv_result_id(const kiv_result* result);
/* The exact reply bytes (the frame's payload). */
const uint8_t* kiv_result_bytes(const kiv_result* result, size_t* len);
/* The text of a message, an error reply, a transport error, an information reply (the database
 * description after "DB="), or why a malformed reply does not decode ("malformed reply at
 * offset N: ..."); "" for a table. */
const char* kiv_result_text(const kiv_result* result, size_t* len);
/* KIV_REPLY_ERROR: the engine's own reason for the failure ("no such table: nope"), which the
 * server sends after the catalogue's text and a line feed; "" when the reply has none and for
 * every other kind. kiv_result_text keeps the whole text, both parts. */
const char* kiv_result_reason(const kiv_result* result, size_t* len);
/* KIV_REPLY_MESSAGE from a server that tells the rows an edit or script changed ([Replies]
 * RowsChanged=1): that number; -1 when the message does not carry it and for every other kind.
 * kiv_result_text keeps the whole text. */
int64_t kiv_result_rows_changed(const kiv_result* result);
/* KIV_REPLY_TRANSPORT_ERROR: the transport's error code (docs/protocol.md); else 0. */
uint16_t kiv_result_transport_code(const kiv_result* result);
/* KIV_REPLY_INFO: the engine kind byte ('2'); else 0. */
uint8_t kiv_result_engine(const kiv_result* result);
/* KIV_REPLY_MALFORMED: the offset of the fault in the reply bytes; else 0. */
size_t kiv_result_error_offset(const kiv_result* result);

/* Tables (0 columns and rows for other kinds). */
size_t kiv_result_column_count(const kiv_result* result);
size_t kiv_result_row_count(const kiv_result* result);
const char* kiv_result_column_name(const kiv_result* result, size_t column, size_t* len);
/* The column's type code: 'b', 'i', 'f', 'c', 'd', 's', 'm', '1'..'9', 'A'..'Z', or 0 for a
 * column kind without a code (docs/replies.md). */
uint8_t kiv_result_column_type(const kiv_result* result, size_t column);
/* The declared size the header carries: the number after "s", 1..35 for '1'..'Z'; else 0. */
int32_t kiv_result_column_size(const kiv_result* result, size_t column);

/* Kinds of values. A missing value (database null, or an empty text, which the server sends
 * alike) is KIV_VALUE_NULL; a text of zero bytes that was sent as such is KIV_VALUE_TEXT. */
enum kiv_value_kind {
  KIV_VALUE_NULL = 0,
  KIV_VALUE_BOOL = 1,     /* 'b' */
  KIV_VALUE_INT = 2,      /* 'i': int32 */
  KIV_VALUE_DOUBLE = 3,   /* 'f' */
  KIV_VALUE_CURRENCY = 4, /* 'c': the amount as a double */
  KIV_VALUE_DATE = 5,     /* 'd': a calendar date, no time of day */
  KIV_VALUE_TEXT = 6      /* 's', 'm', '1'..'Z': bytes in the server's code page */
};

int kiv_value_type(const kiv_result* result, size_t row, size_t column);
int kiv_value_is_null(const kiv_result* result, size_t row, size_t column);
/* 1 or 0 for KIV_VALUE_BOOL; the number for KIV_VALUE_INT; else 0. */
int32_t kiv_value_int(const kiv_result* result, size_t row, size_t column);
/* The number of KIV_VALUE_DOUBLE and KIV_VALUE_CURRENCY (and of KIV_VALUE_INT); else 0. */
double kiv_value_double(const kiv_result* result, size_t row, size_t column);
/* KIV_VALUE_DATE: 1 with the date's parts stored (each pointer may be NULL); else 0. */
int kiv_value_date(const kiv_result* result, size_t row, size_t column, int32_t* year,
                   int32_t* month, int32_t* day);
/* KIV_VALUE_TEXT: the bytes; else "" with length 0. */
const char* kiv_value_text(const kiv_result* result, size_t row, size_t column, size_t* len);

/* Day numbers of the proleptic Gregorian calendar, 1 January 0001 being day 1 (30 December 1899
 * is day 693594), as dates travel in replies. */
void kiv_date_from_day_number(int32_t day_number, int32_t* year, int32_t* month, int32_t* day);
int64_t kiv_day_number_from_date(int32_t year, int32_t month, int32_t day);

#ifdef __cplusplus
}
#endif

#endif /* KIVCLIENT_H_ */
