/* Compiled as C99: the public header must be plain C, and the library must link and answer. */
#include <stdio.h>
#include <string.h>

#include "qlnio.h"

int main(void) {
  int32_t error = -1;
  FileHandle* handle;
  if (RMK_geterrno(NULL) != RMK_E_BAD_HANDLE) return 1;
  if (strcmp(RMK_strerr(NULL), "Bad file handle number") != 0) return 2;
  handle = RMK_OpenExt(NULL, "x", NULL, 0, RMK_OPEN_READONLY, &error);
  if (handle != RMK_BAD_HANDLE || error == 0) return 3;
  if (RMK_close(RMK_BAD_HANDLE) != 0) return 4;
  puts("ok");
  return 0;
}
