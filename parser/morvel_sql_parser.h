/* C interface of the SQL parser library (the stand-alone morvel_sql_parser shared library and
 * the copy compiled into the engine). A parse call returns a ParserResult by value: either a
 * fresh MessagePack buffer (the syntax-tree contract) or a fresh NUL-terminated error text.
 * Both buffers belong to the caller until handed to morvel_free_buffer, on any thread.
 * Every function is thread-safe; the library keeps no state between calls. */
#ifndef MORVEL_SQL_PARSER_H
#define MORVEL_SQL_PARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 40 bytes, alignment 8; every byte a path does not set is 0 (the padding is spelled out so
 * that it stays zero when the record is copied). */
typedef struct ParserResult {
  uint8_t is_error; /* 1 when the call failed */
  uint8_t _pad0[7];
  uint8_t* data;    /* MessagePack reply; NULL on failure */
  int32_t data_len; /* bytes at data; 0 on failure */
  int32_t _pad1;
  char* error_msg;   /* error text followed by a NUL; NULL on success */
  int32_t error_len; /* length of the text without its NUL; 0 on success */
  int32_t _pad2;
} ParserResult;

#define MORVEL_SYMBOL __attribute__((visibility("default")))

/* Start-up; harmless to call any number of times, and parsing does not depend on it. */
MORVEL_SYMBOL void morvel_parser_init(void);
/* The static text "0.25.0", the syntax-tree contract version; never freed. */
MORVEL_SYMBOL const char* morvel_parser_version(void);
/* Parses `length` bytes of SQL (at most 1048576, no NUL byte) into an array of statements. */
MORVEL_SYMBOL ParserResult morvel_parse_sql(const char* input, int32_t length);
/* Parses one PromQL expression (length <= 0: up to the first NUL). */
MORVEL_SYMBOL ParserResult morvel_parse_promql(const char* text, int32_t length);
/* Releases a data or error_msg buffer of an earlier result; NULL is ignored. */
MORVEL_SYMBOL void morvel_free_buffer(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
