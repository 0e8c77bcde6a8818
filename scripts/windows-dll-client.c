/* A program that links QLNIO.DLL through its import library, as a driver would: with header retention
   on (so the library runs its retention thread), it opens the keyed file named on its command line
   through two handles (one read-only), reads the first record, checks that an exclusive open is refused
   while the file is open and granted once both handles are closed, and frees its environment. With a
   second argument "exit" it instead ends with the file open and the environment in use, leaving the
   clean-up to the DLL's process detach. The exit status tells which step failed. */
#include <stdio.h>
#include <string.h>

#include "qlnio.h"

int main(int argc, char** argv) {
  Environment* env;
  FileHandle* writer;
  FileHandle* reader;
  FileHandle* exclusive;
  int32_t error = 0;
  int32_t length;
  char record[256];
  if (argc < 2) return 10;
  env = RMK_AllocEnv();
  if (env == NULL) return 11;
  if (RMSetEnvMode(env, RM_ENV_HEADER_RETENTION, 1) < 0) return 19;
  writer = RMK_OpenExt(env, argv[1], NULL, 0, 0, &error);
  if (writer == RMK_BAD_HANDLE) return 12;
  reader = RMK_OpenExt(env, argv[1], NULL, 0, RMK_OPEN_READONLY, &error);
  if (reader == RMK_BAD_HANDLE) return 13;
  length = RMK_read(reader, record, (int32_t)sizeof record - 1, RMK_READ_NEXT);
  if (length <= 0) return 14;
  record[length] = '\0';
  printf("first record: %s\n", record);
  exclusive = RMK_OpenExt(env, argv[1], NULL, 0, RMK_OPEN_EXCLUSIVE, &error);
  if (exclusive != RMK_BAD_HANDLE || error != RMK_E_CANT_OPEN) return 15;
  printf("exclusive open while the file is open: error %d\n", (int)error);
  if (argc > 2 && strcmp(argv[2], "exit") == 0) {
    printf("ending with the file open\n");
    return 0;
  }
  if (RMK_close(reader) != 0 || RMK_close(writer) != 0) return 16;
  exclusive = RMK_OpenExt(env, argv[1], NULL, 0, RMK_OPEN_EXCLUSIVE, &error);
  if (exclusive == RMK_BAD_HANDLE) return 17;
  printf("exclusive open after both closed: granted\n");
  if (RMK_close(exclusive) != 0) return 18;
  RMK_DeAllocEnv(env);
  return 0;
}
