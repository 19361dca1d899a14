/* A host of the logging module in plain C: it links the module, writes one trace line and one
   audit record, and says what the log holds for it.

     velm_example [TEXT]

   The installation must be configured (the registry value InstallPath, with the directories
   VELMLog and VELMRun under it); the exit status is 1 when it is not. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmlog.h"

/* The value of one hexadecimal digit, or -1. */
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The text as the module stores it: URL-decoded, "+" a blank and "%hh" the byte of the
   hexadecimal digits hh (the module takes the two characters after any "%" as digits, so give it
   no other), and a decoded CR, LF or zero byte stored as a blank, since a record is one line.
   pszOut holds at least strlen(pszText) + 1 bytes. */
static void StoredText(const char* pszText, char* pszOut) {
  size_t i = 0;
  size_t j = 0;
  while (pszText[i] != '\0') {
    char c = pszText[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && pszText[i + 1] != '\0' && pszText[i + 2] != '\0') {
      c = (char)((unsigned)(HexValue(pszText[i + 1]) * 16 + HexValue(pszText[i + 2])) & 0xFFu);
      i += 2;
    }
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    pszOut[j++] = c;
    ++i;
  }
  pszOut[j] = '\0';
}

int main(int argc, char** argv) {
  const char* pszText = argc > 1 ? argv[1] : "hello from the example host";
  char* pszStored;
  int nError;

  /* WriteDebug reports whether the trace could be opened: the one way a host learns that the
     installation is configured. */
  nError = WriteDebug(1, "velm_example %s: writing one record", VELMLOG_VERSION_STRING);
  if (nError != 0) {
    fprintf(stderr, "velm_example: the trace cannot be written (error %d): is InstallPath set?\n",
            nError);
    return 1;
  }
  pszStored = (char*)malloc(strlen(pszText) + 1);
  if (!pszStored) {
    fprintf(stderr, "velm_example: out of memory\n");
    return 1;
  }
  /* The text is URL-decoded on its way into the log: "+" becomes a blank, "%2B" a plus. */
  WriteNormalLog(7, 1, pszText);
  StoredText(pszText, pszStored);
  printf("velm_example: wrote the record \"7|audit|%s\" (module header %s)\n", pszStored,
         VELMLOG_VERSION_STRING);
  free(pszStored);
  return 0;
}
