/* A security library for the tests: it exports the four entry points a security library has, answers
 * logons and logoffs from a table the test sets, and records every call with its arguments (passwords
 * included, so that the tests can check what reached it; this library exists only for the tests).
 *
 * Table lines, "\n"-separated:  logon|USER|PASSWORD|result|status|message
 *                               logoff|USER|result|status|message
 *                               file|TABLE|result           (a table no line names is allowed)
 *                               column|COLUMN|visibility    (-1 refuses it; no line: left as it is)
 * A logon or logoff that no line matches answers result 0, status 0, message "no such user". Until a
 * test sets the table, it is read from the environment variable TEST_SECURITY_TABLE (for the demo).
 * The first 4 bytes of the state area count the logons this load has seen.
 * Built without TWKLogoff when TEST_SECURITY_WITHOUT_LOGOFF is defined. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlnio.h"

#if defined(_WIN32)
#  define EXPORTED __declspec(dllexport)
#else
#  define EXPORTED __attribute__((visibility("default")))
#endif

static char g_table[4096];
static char g_calls[16384];

static void Record(const char* line) {
  size_t used = strlen(g_calls);
  snprintf(g_calls + used, sizeof g_calls - used, "%s\n", line);
}

static const char* Text(const char* text) { return text != NULL ? text : "(null)"; }

/* A pointer's low 32 bits in decimal: printed the same by every C library. */
static unsigned long Low32(const void* pointer) { return (unsigned long)((uintptr_t)pointer & 0xFFFFFFFFu); }

static const char* Table(void) {
  if (g_table[0] == '\0') {
    const char* given = getenv("TEST_SECURITY_TABLE");
    if (given != NULL) snprintf(g_table, sizeof g_table, "%s", given);
  }
  return g_table;
}

/* Finds the table line "<kind>|<user>|..." (with the password for logons) and reads its answer. */
static int32_t Answer(const char* kind, const char* user, const char* password, int32_t* status, char* message) {
  char prefix[256];
  if (password != NULL) {
    snprintf(prefix, sizeof prefix, "%s|%s|%s|", kind, Text(user), password);
  } else {
    snprintf(prefix, sizeof prefix, "%s|%s|", kind, Text(user));
  }
  const char* line = Table();
  while (line != NULL && *line != '\0') {
    if (strncmp(line, prefix, strlen(prefix)) == 0) {
      const char* answer = line + strlen(prefix);
      int32_t result = 0;
      int32_t answerStatus = 0;
      int consumed = 0;
      if (sscanf(answer, "%d|%d|%n", &result, &answerStatus, &consumed) >= 2) {
        const char* text = answer + consumed;
        const char* end = strchr(text, '\n');
        size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
        if (length > 255) length = 255;
        memcpy(message, text, length);
        message[length] = '\0';
        *status = answerStatus;
        return result;
      }
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  *status = 0;
  snprintf(message, 256, "%s", "no such user");
  return 0;
}

/* The number after "<kind>|<name>|" in the table, or `fallback` when no line names it. */
static int32_t Number(const char* kind, const char* name, int32_t fallback) {
  char prefix[256];
  snprintf(prefix, sizeof prefix, "%s|%s|", kind, Text(name));
  for (const char* line = Table(); line != NULL && *line != '\0';) {
    if (strncmp(line, prefix, strlen(prefix)) == 0) return (int32_t)atoi(line + strlen(prefix));
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return fallback;
}

EXPORTED void TestSecuritySetTable(const char* table) {
  snprintf(g_table, sizeof g_table, "%s", table != NULL ? table : "");
  g_calls[0] = '\0';
}

EXPORTED const char* TestSecurityCalls(void) { return g_calls; }

EXPORTED int32_t TWKLogon(const char* user, const char* company, const char* password, const char* fourth,
                          int32_t* flags, const char* dataPath, void* state, void* passThrough1,
                          void* passThrough2, int32_t* status, char* message) {
  uint32_t logons = 0;
  memcpy(&logons, state, sizeof logons);
  ++logons;
  memcpy(state, &logons, sizeof logons);
  char line[1024];
  snprintf(line, sizeof line, "logon user=%s company=%s password=%s fourth=%s flags=%d path=%s logons=%u p1=%lu p2=%lu",
           Text(user), Text(company), Text(password), Text(fourth), *flags, Text(dataPath), logons, Low32(passThrough1),
           Low32(passThrough2));
  Record(line);
  return Answer("logon", user, password, status, message);
}

EXPORTED int32_t TWKAccessFile(const char* user, const char* company, const char* password, const char* fourth,
                               int32_t flags, int32_t zero, const char* table, const char* dataPath,
                               const char* configText, char* work, const char* catalogPath, void* stateA,
                               void* stateB) {
  (void)company, (void)password, (void)fourth, (void)dataPath, (void)configText, (void)work;
  char line[512];
  snprintf(line, sizeof line, "file user=%s flags=%d zero=%d table=%s catalog=%s states=%d", Text(user), flags, zero,
           Text(table), Text(catalogPath), (int)((const char*)stateB - (const char*)stateA));
  Record(line);
  return Number("file", table, 1);
}

EXPORTED int32_t TWKAccessColumn(const char* user, const char* company, const char* password, const char* fourth,
                                 int32_t flags, const TableDef* table, const char* tablePath,
                                 const char* catalogPath, const ColumnDef* column, int32_t* visibility, void* stateA,
                                 void* stateB) {
  (void)company, (void)password, (void)fourth, (void)flags, (void)catalogPath, (void)stateA, (void)stateB;
  char line[512];
  snprintf(line, sizeof line, "column user=%s table=%s path=%s column=%s visibility=%d", Text(user), table->name,
           Text(tablePath), column->name, *visibility);
  Record(line);
  const int32_t answer = Number("column", column->name, *visibility);
  if (answer < 0) return 0;
  *visibility = answer;
  return 1;
}

#if !defined(TEST_SECURITY_WITHOUT_LOGOFF)
EXPORTED int32_t TWKLogoff(const char* user, const char* company, const char* password, const char* fourth,
                           int32_t* flags, void* state, int32_t* status, char* message) {
  (void)state;
  char line[512];
  snprintf(line, sizeof line, "logoff user=%s company=%s password=%s fourth=%s flags=%d", Text(user), Text(company),
           Text(password), Text(fourth), *flags);
  Record(line);
  return Answer("logoff", user, NULL, status, message);
}
#endif
